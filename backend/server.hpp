// HTTP/1.1 with keep-alive over Asio: reads each request, hands it to the
// backend's router and logs one line per request, without tokens, bodies or
// query strings. A request's head is judged before its body is read (route,
// session, the route's body limit), and the connections and the bodies being
// read at once are capped, so no client can make the server hold more than
// the caps allow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend.hpp"

namespace tandrel::backend {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 47800;  // 0: any free port
  std::size_t threads = 4;
  // No route reads a larger body than this, whatever its own limit.
  std::size_t body_limit = 1 << 20;
  // Open connections; one more is answered 503 at once and closed.
  std::size_t max_connections = 1024;
  // Bytes of request bodies being read at once (declared lengths, or the
  // route's limit for a chunked body); a body that does not fit is answered
  // 503 without being read. Below a route's limit its largest bodies never fit.
  std::size_t body_budget = 64u << 20;
  // Hands freed memory back to the system after bodies have been parsed
  // (process-wide allocator settings; off where a host program owns them).
  bool return_memory = true;
  // One line per request; empty: standard error.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  Server(Backend& backend, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads; fails with the system's text.
  Status start();
  // Stops accepting, ends open connections and joins the threads.
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request read from raw bytes by the server's own parser and limits, as
// the router sees it; none for bytes that are not one complete, well-formed
// request within `body_limit` (the server answers those 400).
std::optional<Request> read_request_bytes(std::string_view bytes, std::size_t body_limit);

// "HOST:PORT" as given to --listen.
Result<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text);

}  // namespace tandrel::backend
