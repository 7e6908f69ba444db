/*
 * Accounts for what the connections of one server hold in common. Budgets, places and sending
 * counts change under `m`, token records under `tokens_m_`, and the log counters under
 * `log_mutex_`. Taking body or answer room returns an empty string when granted, else the reason
 * for a refusal; a grant may cut other uses, whose connections are gathered under the lock and
 * closed after it by tasks posted to their own executors. Letting go of a connection while holding
 * `m` would deadlock, since its destruction takes that mutex.
 */
#include "server_hub.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <boost/asio/post.hpp>

#include "connection.hpp"
#include "platform/crypto.hpp"

namespace tandrel::backend {

namespace {

// Fills its own `tm` through `gmtime_r` rather than the static one of `gmtime`, so several threads
// can stamp lines at once.
std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Bounds only the lines of `log_cut`; request lines are not counted against it.
constexpr int kCutLinesPerSecond = 10;
// Tokens remembered with their user; past this many the least recently seen goes.
constexpr std::size_t kTokensKept = 4096;

}  // namespace

Response busy() {
  Response r = json_response(503, json{{"error", "busy"}});
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

// `%g` drops trailing zeros: 1500 ms reads "1.5 s" and 2000 ms reads "2 s".
std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

std::string mib_text(std::size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// The other members read `options`, not `o`, which is moved from by then; this relies on `options`
// being declared before them. A `user_body_share` of 0 means a quarter of the budget, and the
// share is never below `body_limit`, so one body of the largest size fits in it: a 64 MiB budget
// gives 16 MiB, or 20 MiB if that is the body limit.
Hub::Hub(Backend& b, ServerOptions o)
    : backend(b),
      options(std::move(o)),
      room_rules{options.fresh_idle, options.min_body_rate, std::chrono::seconds(2), [](const Holding& h) {
                   // FIONREAD gives the count of received bytes not yet read. A closed descriptor
                   // or a failed call counts as nothing waiting.
                   int waiting = 0;
                   return h.fd >= 0 && ::ioctl(h.fd, FIONREAD, &waiting) == 0 && waiting > 0;
                 }},
      in_progress(options.max_connections, 0),
      waiting(options.max_connections, 0),
      bodies(options.body_budget, std::max(options.user_body_share ? options.user_body_share : options.body_budget / 4,
                                           options.body_limit)),
      answers(options.answer_budget, options.user_answer_share) {}

// A token not found here falls back to the network's principal, so sending made-up tokens does not
// earn a client separate shares.
std::string Hub::principal_of(const std::string& peer, const std::string* authorization) {
  if (authorization) {
    const auto token = bearer_token(*authorization);
    if (!token.empty()) {
      const std::string hash = crypto::sha256_hex(token);
      std::lock_guard g(tokens_m_);
      if (auto it = token_users_.find(hash); it != token_users_.end()) {
        // Splicing moves the node to the front without invalidating the iterator kept in the map.
        token_order_.splice(token_order_.begin(), token_order_, it->second);
        return it->second->second;
      }
    }
  }
  return network_principal(peer);
}

void Hub::note_session(const std::string* authorization, const std::string& user) {
  if (!authorization) return;
  const auto token = bearer_token(*authorization);
  if (token.empty()) return;
  const std::string hash = crypto::sha256_hex(token);
  std::lock_guard g(tokens_m_);
  // The old entry goes first in every case: that forgets a refused token, keeps one node per hash,
  // and lets a known token be renewed at the cap without pushing out another.
  auto it = token_users_.find(hash);
  if (it != token_users_.end()) {
    token_order_.erase(it->second);
    token_users_.erase(it);
  }
  if (user.empty()) return;
  if (token_users_.size() >= kTokensKept) {
    // The map entry goes before the list node, because the key to erase by is stored in that node.
    token_users_.erase(token_order_.back().first);
    token_order_.pop_back();
  }
  token_order_.emplace_front(hash, user_principal(user));
  token_users_.emplace(hash, token_order_.begin());
}

std::string Hub::take_body(Connection& c, const std::string& principal, std::size_t n) {
  // Declared outside the locked block so that these holds outlive the lock on `m`.
  std::vector<std::shared_ptr<Connection>> ending;
  std::string refused;
  {
    std::lock_guard g(m);
    auto taken = bodies.take(principal, &c, n);
    if (taken.past_share)
      refused = "one client's bodies being read fill its share of " + mib_text(bodies.share()) + "; answered 503";
    else if (!taken.ok)
      refused = "bodies being read fill the budget of " + mib_text(bodies.total()) +
                " and no client holds more; answered 503";
    // For bodies the budget's use is the connection itself. One whose last hold is already gone
    // yields no pointer and is left to its own destruction.
    for (Budget::Use use : taken.cut)
      if (auto victim = static_cast<Connection*>(const_cast<void*>(use))->weak_from_this().lock())
        ending.push_back(std::move(victim));
  }
  end_now(std::move(ending), "its client held the most of the body budget of " + mib_text(bodies.total()) +
                                 ", which another client's body needed");
  return refused;
}

void Hub::give_body(Connection& c) {
  std::lock_guard g(m);
  bodies.give(&c);
}

std::string Hub::take_answer(Budget::Use answer, const std::string& principal, std::size_t n, bool always,
                             bool keep) {
  std::vector<std::shared_ptr<Connection>> ending;
  std::string refused;
  {
    std::lock_guard g(m);
    auto taken = answers.take(principal, answer, n, always, keep);
    if (taken.past_share)
      refused = "one client's answers not yet taken fill its share of " + mib_text(answers.share()) + "; answered 503";
    else if (!taken.ok)
      refused = "answers not yet taken fill the budget of " + mib_text(answers.total()) +
                " and no client holds more; answered 503";
    // Here a use is an answer object, so its connection has to be looked up from it.
    for (Budget::Use use : taken.cut)
      if (auto victim = Connection::of_answer(use)) ending.push_back(victim);
  }
  end_now(std::move(ending), "its client held the most of the answer budget of " + mib_text(answers.total()) +
                                 ", which another client's answer needed");
  return refused;
}

void Hub::answer_in_room(Budget::Use room, Budget::Use answer, const std::string& principal, std::size_t n) {
  // One hold of `m` covers both steps, so no other answer can claim the freed bytes in between.
  std::lock_guard g(m);
  answers.give(room);
  answers.take(principal, answer, n, true, false);
}

void Hub::give_answer(Budget::Use answer) {
  std::lock_guard g(m);
  answers.give(answer);
}

// Outside the lock: the last hold on a connection destroys it, which takes it.
void Hub::end_now(std::vector<std::shared_ptr<Connection>> ending, const std::string& why) {
  for (auto& victim : ending) {
    // Fetched before the call, since `victim` is moved into the task in the same argument list.
    // The task's hold keeps the connection alive until it has been closed.
    auto executor = victim->executor();
    boost::asio::post(executor, [victim = std::move(victim), why] { victim->close_for_room(why); });
  }
}

void Hub::note_buffer(std::size_t n) {
  std::size_t seen = largest_buffer.load();
  // A failed exchange reloads `seen`. With 100 stored and `n` 300, another thread storing 400
  // first ends the loop and 400 stays.
  while (n > seen && !largest_buffer.compare_exchange_weak(seen, n)) {
  }
}

void Hub::answer_begins(const std::string* body, bool shared) {
  std::lock_guard g(m);
  ++answers_in_flight;
  if (shared) ++shared_sending[body];
}

void Hub::answer_ends(const std::string* body, bool shared) {
  std::lock_guard g(m);
  --answers_in_flight;
  if (!shared) return;
  auto it = shared_sending.find(body);
  // Dropped at zero, so the map lists only bodies being sent: two senders of one body count 2,
  // then 1, then the entry goes.
  if (it != shared_sending.end() && --it->second == 0) shared_sending.erase(it);
}

std::pair<std::shared_ptr<Connection>, std::string> Hub::take_room_locked() {
  const auto now = std::chrono::steady_clock::now();
  // One already on its way out has no place to give: the choice is made
  // again without it.
  std::vector<std::pair<Connection*, Place>> skipped;
  std::pair<std::shared_ptr<Connection>, std::string> room;
  for (;;) {
    auto choice = choose_room(places, in_progress, waiting, room_rules, now);
    if (!choice.holding) break;
    auto* c = static_cast<Connection*>(const_cast<void*>(choice.holding->owner));
    auto alive = c->weak_from_this().lock();
    // Unlisting comes before the check for life, so a dying connection cannot be chosen again and
    // the loop moves on to another.
    c->unlist_locked();
    if (!alive) continue;
    c->room_given_ = true;
    room = {std::move(alive), "connection cap " + std::to_string(options.max_connections) + " reached; closed while " +
                                  choice.why};
    break;
  }
  return room;
}

void Hub::write_line(std::string line) {
  // The callback runs under `log_mutex_`, one line at a time, so it must not log through this hub
  // itself.
  if (options.log) {
    std::lock_guard g(log_mutex_);
    options.log(line);
    return;
  }
  // One write per line: lines of several threads never mix, and no thread
  // waits on another's logging.
  line.push_back('\n');
  // A write may take only part of the line, so the rest is retried; an interrupted call is
  // repeated, and any other failure drops what remains.
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Hub::log_request(const std::string& peer, std::string_view method, std::string_view path, int status,
                      std::chrono::steady_clock::duration took) {
  if (path.size() > 200) path = path.substr(0, 200);
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  char dur[32];
  std::snprintf(dur, sizeof dur, "%.1fms", ms);
  write_line(utc_now() + " " + peer + " " + std::string(method) + " " + std::string(path) + " " +
             std::to_string(status) + " " + dur);
}

void Hub::log_cut(const std::string& peer, std::string_view reason, const std::string& why) {
  std::string line;
  {
    std::lock_guard g(log_mutex_);
    // The steady clock keeps the count per second unaffected by changes to the wall clock.
    const auto second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (second != log_second_) {
      log_second_ = second;
      lines_this_second_ = 0;
    }
    // With 14 cuts in one second, ten are written and four only counted; the next line written
    // ends with "(4 more cut before this, not logged)".
    if (++lines_this_second_ > kCutLinesPerSecond) {
      ++unlogged_;
      return;
    }
    line = utc_now() + " " + peer + " cut " + std::string(reason) + ": " + why;
    if (unlogged_ > 0) {
      line += " (" + std::to_string(unlogged_) + " more cut before this, not logged)";
      unlogged_ = 0;
    }
  }
  // Called after the block has released `log_mutex_`, which `write_line` may lock again.
  write_line(std::move(line));
}

void Hub::flush_unlogged() {
  std::uint64_t left_out = 0;
  {
    std::lock_guard g(log_mutex_);
    // Read and zeroed in one locked step, so a left-out line is reported either here or by
    // `log_cut`, not by both.
    left_out = std::exchange(unlogged_, 0);
  }
  if (left_out > 0)
    write_line(utc_now() + " - cut not-logged: " + std::to_string(left_out) +
               " more lines about cut, refused or malformed connections left out");
}

}  // namespace tandrel::backend
