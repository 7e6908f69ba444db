// HTTP/1.1 with keep-alive over Asio: reads each request, hands it to the
// backend's router on a pool of worker threads (the I/O threads only accept,
// read and write) and logs one line per request, without tokens, bodies or
// query strings. A request's head is judged before its body is read (route,
// session, the route's body limit); the connections, each one's read buffer,
// the bodies being read and the answers not yet taken are capped, and every
// phase of a connection has a deadline. Every pool follows one rule
// (fairness.hpp): when it is full, the client holding most of it gives way
// to one holding little, so no client, however many accounts, sessions or
// addresses it uses, can make it a wall for another.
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
  // Threads that accept, read and write.
  std::size_t threads = 4;
  // Threads that judge heads and run handlers (which read the store and build
  // answers); one client (fairness.hpp) runs at most a quarter of them at
  // once, and a free one goes to the waiting client running fewest.
  std::size_t workers = 8;
  // No route reads a larger body than this, whatever its own limit.
  std::size_t body_limit = 1 << 20;
  // Open connections. At the cap a new connection closes one, oldest first
  // within each kind and in this order: one answered early and on its way
  // out, one with no request (none sent yet, or between keep-alive requests)
  // for `fresh_idle`, one whose body comes without a valid session or slower
  // than `min_body_rate`, one whose head has been arriving for over 2 s, one
  // just arrived that has sent nothing, the oldest request in progress of
  // the client holding most of those places (when it holds more than one),
  // and one whose head is arriving at a normal pace. Only when none is left
  // is the new one answered 503 at once and closed.
  std::size_t max_connections = 4096;
  // A connection waiting for its first request byte this long after it was
  // accepted (or answered) counts as idle; before that it has had no time to
  // send, so at the cap it goes only after the bodies that make room.
  std::chrono::milliseconds fresh_idle{500};
  // Bytes a second below which a body in progress (after its first 2 s) may
  // be closed to make room at the cap; 0: never for its pace.
  std::size_t min_body_rate = 1024;
  // Bytes of request bodies being read at once (declared lengths, or the
  // route's limit for a chunked body). A body that does not fit closes the
  // oldest bodies of the client holding most, when it holds more than the
  // newcomer would; else it is answered 503 without being read.
  std::size_t body_budget = 64u << 20;
  // The most of the budget one client's bodies hold at once (past it they
  // are answered 503); 0: a quarter of the budget. Never below `body_limit`.
  std::size_t user_body_share = 0;
  // Waiting for the first byte of a request, on a new connection or between
  // keep-alive requests.
  std::chrono::milliseconds idle_timeout{15'000};
  // From a head's first byte to its end.
  std::chrono::milliseconds head_timeout{10'000};
  // From a head's first byte to the end of its body.
  std::chrono::milliseconds request_timeout{60'000};
  // An answer of which the client takes less than 16 KiB more for this long
  // ends the connection; four times as long for a client that has taken it
  // at `min_answer_rate` or faster so far (the kernel shows a slow reader's
  // takes in bursts of its receive window).
  std::chrono::milliseconds send_timeout{30'000};
  // An answer not taken whole this long after it began ends the connection,
  // however the client paces its reads; a larger answer has its bytes' time
  // at `min_answer_rate` more.
  std::chrono::milliseconds answer_timeout{120'000};
  // Bytes a second: about the slowest pace at which a reader taking 16 KiB
  // at a time meets the send deadline; 0: none added.
  std::size_t min_answer_rate = 512;
  // Bytes of answers built and not yet taken by their clients (shared
  // answers apart). An answer that does not fit closes the oldest answers of
  // the client holding most, when it holds more than the asker would; else a
  // read's answer is replaced by 503. A write takes its route's largest
  // answer the same way before it runs, or is answered 503 unrun, so the
  // answer to a change made is always sent. Small answers (4 KiB) always go
  // out; each connection has at most one answer at a time.
  std::size_t answer_budget = 48u << 20;
  // The most of that one client's answers hold; 0: a quarter of the budget.
  std::size_t user_answer_share = 0;
  // Past this age (from accept) or this many requests a connection is closed
  // after its current answer, however busy it keeps itself.
  std::chrono::milliseconds keepalive_lifetime{600'000};
  std::size_t keepalive_requests = 1000;
  // Hands freed memory back to the system after bodies have been parsed or
  // large answers built (process-wide allocator settings; off where a host program owns them).
  bool return_memory = true;
  // One line per request and per connection cut short; empty: standard error.
  std::function<void(const std::string&)> log;
};

// What the server holds right now and what it has cut, for tests and
// monitoring.
struct ServerStats {
  std::size_t open_connections = 0;
  std::size_t idle_connections = 0;      // of those, without a request (none sent yet, or between requests)
  std::size_t heads_arriving = 0;        // of those, with a request head still arriving
  std::size_t bodies_arriving = 0;       // of those, with a request body still arriving
  std::size_t body_bytes_held = 0;       // of the body budget
  std::size_t largest_user_body_share = 0;  // the most any one client holds
  std::size_t largest_read_buffer = 0;   // the most any connection's read buffer has held, ever
  std::size_t answers_in_flight = 0;     // answers written but not yet all taken by their client
  std::size_t private_answer_bytes = 0;  // bytes of those held by their own connection alone
  std::size_t shared_answers = 0;        // distinct shared answers among them
  std::size_t largest_user_answer_bytes = 0;  // the most of those bytes any one client holds
  std::size_t largest_user_places = 0;   // places with a request in progress, of the client holding most
  std::uint64_t closed_for_room = 0;     // connections closed to make room (at the cap, or in a budget)
  std::uint64_t refused_at_cap = 0;      // new connections answered 503 at the cap
  std::uint64_t cut_slow = 0;            // head, body or answer past its deadline
  std::uint64_t answers_refused = 0;     // answers replaced by 503 for want of room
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
