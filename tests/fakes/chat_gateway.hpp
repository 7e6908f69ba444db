// A loopback stand-in for the marketplace's chat gateway: a WebSocket server
// over TLS with the test CA. It records every frame verbatim (text, binary,
// ping, pong, close) and the opening request of every connection, and answers
// each request frame with a script chosen by its route: queued scripts first,
// then a handler, then the defaults (code 200, empty lists, a send receipt).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fakes/http_server.hpp"

namespace tandrel::fakes {

struct ChatFrame {
  std::size_t connection = 0;  // 1-based, in accept order
  std::string kind;            // "text", "binary", "ping", "pong", "close"
  std::string data;            // verbatim payload
  json parsed() const;         // null unless a text frame holding JSON
};

struct ChatUpgrade {
  std::size_t connection = 0;
  std::string target;
  HeaderList headers;  // in order, names as sent
};

// One step of an answer script.
struct ChatOut {
  enum Kind { kText, kBinary, kPing, kClose, kCloseHangUp, kDrop, kWait } kind = kText;
  std::string data;
  std::chrono::milliseconds wait{0};
  static ChatOut text(const json& value);
  static ChatOut raw(std::string text);
  static ChatOut binary(std::string bytes);
  static ChatOut ping(std::string payload);
  static ChatOut close();
  // A close frame, then, once the peer's close frame arrived, the TCP
  // connection ends without a TLS close_notify (as some proxies do).
  static ChatOut close_then_hang_up();
  static ChatOut drop();
  static ChatOut pause(std::chrono::milliseconds d);
};
using ChatScript = std::vector<ChatOut>;

class FakeChatGateway {
 public:
  using Handler = std::function<ChatScript(const json& frame)>;

  // Settings that send the chat host to this server and trust the test CA
  // (merged over `base`, so one settings object can serve several fakes).
  explicit FakeChatGateway(Settings base = {});
  ~FakeChatGateway();
  FakeChatGateway(const FakeChatGateway&) = delete;
  FakeChatGateway& operator=(const FakeChatGateway&) = delete;

  const Settings& settings() const { return settings_; }
  std::uint16_t port() const { return port_; }
  // {"caFile", "resolve"} as the harness reads them: this server and every
  // peer of the settings it was built over.
  json harness_settings() const;

  void push(const std::string& lwp, ChatScript script);
  void on(const std::string& lwp, Handler handler);
  // Accept TCP and then never answer the TLS handshake.
  void set_stall_handshake(bool stall);

  std::vector<ChatFrame> frames() const;
  // The text frames whose `lwp` is the route, parsed, in arrival order.
  std::vector<json> requests(const std::string& lwp) const;
  std::vector<ChatUpgrade> upgrades() const;
  std::size_t connection_count() const;
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;

  // The reply frame to `request` (same mid) with a code and, unless null, a body.
  static ChatOut reply(const json& request, const json& code, const json& body = nullptr);
  static ChatScript default_answer(const json& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Settings settings_;
  std::uint16_t port_ = 0;
};

}  // namespace tandrel::fakes
