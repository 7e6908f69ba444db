// HTTP/1.1 with keep-alive over Asio: reads each request, hands it to the
// backend's router and logs one line per request, without tokens, bodies or
// query strings. A request's head is judged before its body is read (route,
// session, the route's body limit); the connections, each one's read buffer,
// the bodies being read at once (and one user's part of them) are capped, and
// every phase of a connection has a deadline, so no client can make the
// server hold more than the caps allow, or hold it for long.
#pragma once

#include <chrono>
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
  // Open connections. At the cap a new connection closes the one that has
  // waited longest without a request in progress (none sent yet, or a head
  // still arriving); when every place holds a request in progress, the new
  // one is answered 503 at once and closed.
  std::size_t max_connections = 4096;
  // Bytes of request bodies being read at once (declared lengths, or the
  // route's limit for a chunked body); a body that does not fit is answered
  // 503 without being read. Below a route's limit its largest bodies never fit.
  std::size_t body_budget = 64u << 20;
  // The most of the budget the bodies of one signed-in user hold at once;
  // 0: a quarter of the budget. Never below `body_limit`.
  std::size_t user_body_share = 0;
  // Waiting for the first byte of a request, on a new connection or between
  // keep-alive requests.
  std::chrono::milliseconds idle_timeout{15'000};
  // From a head's first byte to its end.
  std::chrono::milliseconds head_timeout{10'000};
  // From a head's first byte to the end of its body.
  std::chrono::milliseconds request_timeout{60'000};
  // An answer that the client takes no byte of for this long ends the connection.
  std::chrono::milliseconds send_timeout{30'000};
  // Past this age (from accept) or this many requests a connection is closed
  // after its current answer, however busy it keeps itself.
  std::chrono::milliseconds keepalive_lifetime{600'000};
  std::size_t keepalive_requests = 1000;
  // Hands freed memory back to the system after bodies have been parsed
  // (process-wide allocator settings; off where a host program owns them).
  bool return_memory = true;
  // One line per request and per connection cut short; empty: standard error.
  std::function<void(const std::string&)> log;
};

// What the server holds right now and what it has cut, for tests and
// monitoring.
struct ServerStats {
  std::size_t open_connections = 0;
  std::size_t body_bytes_held = 0;       // of the body budget
  std::size_t largest_user_body_share = 0;  // the most any one user holds
  std::size_t largest_read_buffer = 0;   // the most any connection's read buffer has held, ever
  std::size_t answers_in_flight = 0;     // answers written but not yet all taken by their client
  std::size_t private_answer_bytes = 0;  // bytes of those held by their own connection alone
  std::size_t shared_answers = 0;        // distinct shared answers among them
  std::uint64_t closed_for_room = 0;     // connections without a request closed at the cap
  std::uint64_t refused_at_cap = 0;      // new connections answered 503 at the cap
  std::uint64_t cut_slow = 0;            // head, body or answer past its deadline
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
  ServerStats stats() const;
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
