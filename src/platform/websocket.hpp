// A WebSocket client over TLS for request/reply peers: opened under one
// deadline, text messages written, whole messages read (pings are answered by
// the client itself), and a bare close frame that never waits for the peer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime.hpp"

namespace tandrel {

struct WsOptions {
  std::string ca_file;                         // empty: the system store
  std::map<std::string, std::string> resolve;  // "host:port" -> "address:port"
};

enum class WsFailure {
  kConfig,   // the address cannot become an opening request
  kTimeout,  // the deadline passed
  kConnect,  // resolution, TCP, TLS or the upgrade failed
  kClosed,   // the peer closed the WebSocket (close frame), or it was closed before
  kBroken,   // any other transport failure
};

struct WsMessage {
  bool text = true;  // false: a binary message
  std::string data;
};

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a "wss://" address with an Origin header; the deadline covers name
  // resolution, TCP, the TLS handshake (SNI, host-name verification) and the upgrade.
  static Task<std::variant<std::unique_ptr<WebSocket>, WsFailure>> open(std::string url, std::string origin,
                                                                        WsOptions options,
                                                                        Clock::time_point deadline);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads and writes after this point fail with kTimeout once it has passed;
  // Clock::time_point::max() lifts it.
  void set_deadline(Clock::time_point deadline);
  // One text message, written through to the socket.
  Task<std::optional<WsFailure>> write_text(std::string data);
  // The next whole text or binary message; control frames are handled inside.
  Task<std::variant<WsMessage, WsFailure>> read();
  // Writes one close frame without status code; failures are ignored.
  Task<void> close();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  static Task<std::variant<std::unique_ptr<WebSocket>, WsFailure>> open_on_strand(std::string url, std::string origin,
                                                                                  WsOptions options,
                                                                                  Clock::time_point deadline);
  Task<std::optional<WsFailure>> write_on_strand(std::string data);
  Task<std::variant<WsMessage, WsFailure>> read_on_strand();
  Task<void> close_on_strand();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
