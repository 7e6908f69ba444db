// What the connections of one server share: the caps and what is held
// against them (places, body bytes, answer bytes, each a Budget of the one
// fairness rule), the connections in each place, the workers, who each token
// is, and the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "backend.hpp"
#include "fairness.hpp"
#include "server.hpp"
#include "workers.hpp"

namespace tandrel::backend {

class Connection;

Response busy();
std::string seconds_text(std::chrono::milliseconds d);
std::string mib_text(std::size_t bytes);

struct Hub {
  Hub(Backend& b, ServerOptions o);

  Backend& backend;
  ServerOptions options;
  RoomRules room_rules;
  Workers workers;

  mutable std::mutex m;  // everything down to the atomics
  std::size_t open = 0;
  // The connections holding places, by place; longest there first.
  PlaceLists places;
  // Places with a request in progress (body, handler or answer), by principal.
  Budget in_progress;
  // Places without a request yet, by network.
  Budget waiting;
  // Bytes of request bodies being read, by principal.
  Budget bodies;
  // Bytes of built answers not yet taken by their clients, by principal
  // (shared answers apart).
  Budget answers;
  std::unordered_map<const std::string*, std::size_t> shared_sending;
  std::size_t answers_in_flight = 0;

  std::atomic<std::size_t> largest_buffer{0};
  std::atomic<std::uint64_t> answer_bytes_built{0};  // private answers, since start
  std::atomic<std::uint64_t> closed_for_room{0}, refused_at_cap{0}, cut_slow{0}, answers_refused{0};

  // The principal of a head from the connection's address and its
  // Authorization value as sent: the user of a token already seen valid,
  // else the network.
  std::string principal_of(const std::string& peer, const std::string* authorization);
  // A token the backend judged, and its user: empty for one refused
  // (revoked, expired, unknown), which is forgotten.
  void note_session(const std::string* authorization, const std::string& user);

  // Takes from a budget for a connection's use; cuts the uses that made
  // room. The refusal's reason, or empty when taken.
  std::string take_body(Connection& c, const std::string& principal, std::size_t n);
  void give_body(Connection& c);
  // `answer`: the answer's own object (an Outgoing), which outlives its use.
  // `keep`: an answer reporting a change made, never cut for another.
  std::string take_answer(Budget::Use answer, const std::string& principal, std::size_t n, bool always, bool keep);
  // The answer to a change made, in the room its write held (`room`, kept
  // while the handler ran): it always fits there, and it gives way like any
  // answer from now on.
  void answer_in_room(Budget::Use room, Budget::Use answer, const std::string& principal, std::size_t n);
  void give_answer(Budget::Use answer);

  void note_buffer(std::size_t n);
  void answer_begins(const std::string* body, bool shared);
  void answer_ends(const std::string* body, bool shared);

  // The connection to close so a newcomer takes its place, with
  // why; none when no connection may be closed. Under `m`; the one answered
  // must be let go of only after `m` is released (the last hold on one
  // destroys it, which takes `m`).
  std::pair<std::shared_ptr<Connection>, std::string> take_room_locked();

  void write_line(std::string line);
  void log_request(const std::string& peer, std::string_view method, std::string_view path, int status,
                   std::chrono::steady_clock::duration took);
  // A connection or request cut short, refused or malformed:
  // "<time> <peer> cut <reason>: <why>". A flood of them writes at most ten
  // lines a second; how many were left out is written by the next line, or
  // within the second by `flush_unlogged`.
  void log_cut(const std::string& peer, std::string_view reason, const std::string& why);
  void flush_unlogged();

 private:
  // Ends the connections whose uses were cut to make room for another's.
  void end_now(std::vector<std::shared_ptr<Connection>> ending, const std::string& why);

  std::mutex tokens_m_;
  // Token hash -> user principal, the least recently seen at the back.
  std::list<std::pair<std::string, std::string>> token_order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> token_users_;

  std::mutex log_mutex_;
  std::int64_t log_second_ = 0;
  int lines_this_second_ = 0;
  std::uint64_t unlogged_ = 0;
};

}  // namespace tandrel::backend
