#include "server.hpp"

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <ctime>
#include <memory>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

namespace tandrel::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Request to_request(http::request<http::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = parse_query(std::string_view(r.target).substr(q + 1));
  for (const auto& field : msg) {
    std::string name(field.name_string());
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    r.headers.emplace(std::move(name), std::string(field.value()));
  }
  r.body = std::move(msg.body());
  return r;
}

}  // namespace

std::optional<Request> read_request_bytes(std::string_view bytes, std::size_t body_limit) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  parser.eager(true);
  boost::system::error_code ec;
  asio::const_buffer buffer(bytes.data(), bytes.size());
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer, ec);
    if (ec == http::error::need_more) break;
    if (ec) return std::nullopt;
    buffer += used;
  }
  if (!parser.is_done()) {
    // Nothing at all is a connection closed before a request, not a request.
    if (!parser.got_some()) return std::nullopt;
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  return to_request(parser.get());
}

namespace {

constexpr std::size_t kHeadLimit = 8 * 1024;
// Bodies are read in pieces of up to this size rather than the few hundred
// bytes a fresh buffer holds, so a large body costs few reads.
constexpr std::size_t kBodyPiece = 64 * 1024;
// A read buffer never holds more than a head and one piece of body: a body
// goes to its request as it arrives.
constexpr std::size_t kReadLimit = kHeadLimit + kBodyPiece + 8 * 1024;
// A chunk's size line (extensions included) and the trailer section are
// parsed only once whole, so while they arrive they stay in the read buffer.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr auto kDrainLimit = std::chrono::seconds(2);
// The kernel's buffer for what a connection sends: it holds no more of an
// answer ahead of a slow reader than this (the kernel doubles it for its own
// bookkeeping).
constexpr std::size_t kSendBuffer = 256 * 1024;
// Bytes of an answer the client may leave unread while its next request is read.
constexpr std::size_t kUnreadAllowance = 64 * 1024;
// What the client must take of an answer to count as reading it.
constexpr std::size_t kProgressStep = 16 * 1024;
constexpr std::chrono::milliseconds kPaceFirst{5};
constexpr std::chrono::milliseconds kPaceMost{500};
constexpr int kCutLinesPerSecond = 10;
// Answers this small are never replaced for want of room (a refusal is one).
constexpr std::size_t kSmallAnswer = 4 * 1024;
// A body is judged by its pace only once it has had this long.
constexpr auto kBodyPaceGrace = std::chrono::seconds(2);

Response busy() {
  Response r = json_response(503, json{{"error", "busy"}});
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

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

// Threads for handlers. Jobs are queued per client key and the keys take
// turns, so one client's many slow requests never hold every thread while
// another waits.
class Workers {
 public:
  void start(std::size_t threads, std::size_t per_key) {
    per_key_ = std::max<std::size_t>(per_key, 1);
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
  }
  void post(const std::string& key, std::function<void()> job) {
    {
      std::lock_guard g(m_);
      if (stopping_) return;
      auto& q = keys_[key];
      q.jobs.push_back(std::move(job));
      if (q.running < per_key_ && !q.ready) {
        q.ready = true;
        ready_.push_back(key);
      }
    }
    cv_.notify_one();
  }
  // Joins the threads; jobs not begun are dropped (outside the lock: a job
  // holds a connection, whose end takes the hub's lock).
  void stop() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::unordered_map<std::string, Queue> dropped;
    {
      std::lock_guard g(m_);
      dropped.swap(keys_);
      ready_.clear();
    }
  }

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool ready = false;  // on ready_
  };

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      const std::string key = std::move(ready_.front());
      ready_.pop_front();
      auto& q = keys_[key];
      q.ready = false;
      auto job = std::move(q.jobs.front());
      q.jobs.pop_front();
      ++q.running;
      // The key goes to the back of the line for its next job.
      if (!q.jobs.empty() && q.running < per_key_) {
        q.ready = true;
        ready_.push_back(key);
        cv_.notify_one();
      }
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      auto it = keys_.find(key);
      if (it == keys_.end()) continue;
      auto& after = it->second;
      --after.running;
      if (!after.jobs.empty() && !after.ready) {
        after.ready = true;
        ready_.push_back(key);
        cv_.notify_one();
      } else if (after.jobs.empty() && after.running == 0) {
        keys_.erase(it);
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Queue> keys_;
  std::deque<std::string> ready_;
  std::vector<std::thread> threads_;
  std::size_t per_key_ = 1;
  bool stopping_ = false;
};

}  // namespace

class Connection;

// Where a connection that holds a place stands, for the choice of which one
// makes room at the cap (in this order).
enum class Place { draining, idle, head, body, busy, count, none };

// What the connections of one server share: the caps and what is held
// against them, the connections in each place (which may be closed to make
// room), the answers in flight, the workers and the log.
struct Hub {
  Backend& backend;
  ServerOptions options;
  std::size_t user_share;
  std::size_t user_answers;
  std::size_t user_places;
  std::size_t peer_places;
  Workers workers;

  mutable std::mutex m;  // everything down to the atomics
  std::size_t open = 0;
  std::size_t reading = 0;
  std::unordered_map<std::string, std::size_t> by_user;
  // The connections holding places, by place; longest there first.
  std::list<Connection*> places[static_cast<int>(Place::count)];
  // Places with a request in progress (body or busy), by user and by address.
  std::unordered_map<std::string, std::size_t> places_by_user, places_by_peer;
  std::unordered_map<const std::string*, std::size_t> shared_sending;
  std::size_t answers_in_flight = 0;
  std::size_t private_bytes = 0;
  std::unordered_map<std::string, std::size_t> answers_by_user;

  std::atomic<std::size_t> largest_buffer{0};
  std::atomic<std::uint64_t> closed_for_room{0}, refused_at_cap{0}, cut_slow{0}, answers_refused{0};

  std::mutex log_mutex;
  std::int64_t log_second = 0;
  int lines_this_second = 0;
  std::uint64_t unlogged = 0;

  static std::size_t quarter_at_least(std::size_t set, std::size_t whole, std::size_t least) {
    return std::max(set ? set : whole / 4, least);
  }

  Hub(Backend& b, ServerOptions o)
      : backend(b),
        options(std::move(o)),
        user_share(quarter_at_least(options.user_body_share, options.body_budget, options.body_limit)),
        user_answers(quarter_at_least(options.user_answer_share, options.answer_budget, 1)),
        user_places(quarter_at_least(options.user_place_share, options.max_connections, 1)),
        peer_places(quarter_at_least(options.peer_place_share, options.max_connections, 1)) {}

  // A body's bytes against the budget and, for a signed-in user, that user's
  // share; the refusal's reason, or empty when taken.
  std::string take_body(std::size_t n, const std::string& user) {
    std::lock_guard g(m);
    if (n > options.body_budget || reading > options.body_budget - n)
      return "bodies being read fill the budget of " + mib_text(options.body_budget) + "; answered 503";
    if (!user.empty()) {
      auto& mine = by_user[user];
      if (n > user_share || mine > user_share - n) {
        if (mine == 0) by_user.erase(user);
        return "one user's bodies being read fill its share of " + mib_text(user_share) + "; answered 503";
      }
      mine += n;
    }
    reading += n;
    return {};
  }
  void give_body_locked(std::size_t n, const std::string& user) {
    reading -= n;
    if (user.empty()) return;
    auto it = by_user.find(user);
    if (it == by_user.end()) return;
    it->second -= std::min(it->second, n);
    if (it->second == 0) by_user.erase(it);
  }
  void give_body(std::size_t n, const std::string& user) {
    std::lock_guard g(m);
    give_body_locked(n, user);
  }

  // Bytes of a built answer against the answer budget and the user's share;
  // a small one is always taken. The refusal's reason, or empty when taken.
  std::string take_answer(std::size_t n, const std::string& user) {
    std::lock_guard g(m);
    const bool small = n <= kSmallAnswer;
    if (!small && (n > options.answer_budget || private_bytes > options.answer_budget - n))
      return "answers not yet taken fill the budget of " + mib_text(options.answer_budget) + "; answered 503";
    if (!user.empty()) {
      auto& mine = answers_by_user[user];
      if (!small && (n > user_answers || mine > user_answers - n)) {
        if (mine == 0) answers_by_user.erase(user);
        return "one user's answers not yet taken fill its share of " + mib_text(user_answers) + "; answered 503";
      }
      mine += n;
    }
    private_bytes += n;
    return {};
  }
  // Whether the user's answers already fill its share: its next answer is
  // not built.
  bool answers_full(const std::string& user) const {
    std::lock_guard g(m);
    auto it = answers_by_user.find(user);
    return private_bytes >= options.answer_budget || (it != answers_by_user.end() && it->second >= user_answers);
  }
  void give_answer(std::size_t n, const std::string& user) {
    std::lock_guard g(m);
    private_bytes -= n;
    if (user.empty()) return;
    auto it = answers_by_user.find(user);
    if (it == answers_by_user.end()) return;
    it->second -= std::min(it->second, n);
    if (it->second == 0) answers_by_user.erase(it);
  }

  void note_buffer(std::size_t n) {
    std::size_t seen = largest_buffer.load();
    while (n > seen && !largest_buffer.compare_exchange_weak(seen, n)) {
    }
  }

  void answer_begins(const std::string* body, bool shared) {
    std::lock_guard g(m);
    ++answers_in_flight;
    if (shared) ++shared_sending[body];
  }
  void answer_ends(const std::string* body, bool shared) {
    std::lock_guard g(m);
    --answers_in_flight;
    if (!shared) return;
    auto it = shared_sending.find(body);
    if (it != shared_sending.end() && --it->second == 0) shared_sending.erase(it);
  }

  // The connection to close so a newcomer takes its place, with why; none
  // when no connection may be closed. Under `m`; the one answered must be let
  // go of only after `m` is released (the last hold on one destroys it, which
  // takes `m`).
  std::pair<std::shared_ptr<Connection>, std::string> take_room_locked();

  void write_line(std::string line) {
    if (options.log) {
      std::lock_guard g(log_mutex);
      options.log(line);
      return;
    }
    // One write per line: lines of several threads never mix, and no thread
    // waits on another's logging.
    line.push_back('\n');
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void log_request(const std::string& peer, std::string_view method, std::string_view path, int status,
                   std::chrono::steady_clock::duration took) {
    if (path.size() > 200) path = path.substr(0, 200);
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1fms", ms);
    write_line(utc_now() + " " + peer + " " + std::string(method) + " " + std::string(path) + " " +
               std::to_string(status) + " " + dur);
  }

  // A connection or request cut short, refused or malformed:
  // "<time> <peer> cut <reason>: <why>". A flood of them writes at most
  // kCutLinesPerSecond lines a second; how many were left out is written by
  // the next line, or within the second by `flush_unlogged`.
  void log_cut(const std::string& peer, std::string_view reason, const std::string& why) {
    std::string line;
    {
      std::lock_guard g(log_mutex);
      const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      if (second != log_second) {
        log_second = second;
        lines_this_second = 0;
      }
      if (++lines_this_second > kCutLinesPerSecond) {
        ++unlogged;
        return;
      }
      line = utc_now() + " " + peer + " cut " + std::string(reason) + ": " + why;
      if (unlogged > 0) {
        line += " (" + std::to_string(unlogged) + " more cut before this, not logged)";
        unlogged = 0;
      }
    }
    write_line(std::move(line));
  }

  void flush_unlogged() {
    std::uint64_t left_out = 0;
    {
      std::lock_guard g(log_mutex);
      left_out = std::exchange(unlogged, 0);
    }
    if (left_out > 0)
      write_line(utc_now() + " - cut not-logged: " + std::to_string(left_out) +
                 " more lines about cut, refused or malformed connections left out");
  }
};

// One connection: wait for a request, read its head, have a worker judge it,
// read its body, have a worker answer it, send the answer, and again while
// the client keeps the connection alive. Plain completion handlers on the
// connection's strand (a worker's result comes back to it); one timer holds
// the deadline of whatever the connection is waiting for.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket, Hub& hub)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        pace_(socket_.get_executor()),
        buffer_(kReadLimit),
        hub_(hub) {
    boost::system::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string();
    accepted_ = std::chrono::steady_clock::now();
  }
  ~Connection() {
    std::lock_guard g(hub_.m);
    unlist_locked();
    if (body_held_ > 0) hub_.give_body_locked(body_held_, body_user_);
    if (counted_ && !room_given_) --hub_.open;
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  const std::string& peer() const { return peer_; }
  // Whether it holds one of the open places, as one without a request yet;
  // under the hub's lock.
  void set_counted_locked(bool counted) {
    counted_ = counted;
    if (counted) place_locked(Place::idle);
  }

  void start() { next_request(); }

  // Answers without reading anything, then ends the connection.
  void refuse(Response response) {
    started_ = std::chrono::steady_clock::now();
    send(std::move(response), 11, false, "-", "-", true, true);
  }

  // Closes a connection whose place went to a newcomer at the cap.
  void close_for_room(const std::string& why) {
    if (closed_) return;
    hub_.closed_for_room.fetch_add(1);
    hub_.log_cut(peer_, "for-room", "connection cap " + std::to_string(hub_.options.max_connections) +
                                        " reached; closed while " + why);
    shut();
  }

 private:
  friend struct Hub;
  enum class Deadline { idle, head, body, send, answer, drain };

  // What a worker made of a request: the admission of its head and, for a
  // request whose body is in (or has none), its answer.
  struct Work {
    Request request;
    Backend::Admission admission;
    std::optional<Response> response;
    bool answers_full = false;  // the user's answers not yet taken fill its share
  };

  void next_request() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The route decides how much body it reads, once the head is judged.
    parser_->body_limit(boost::none);
    buffer_.max_size(kReadLimit);
    user_.clear();
    if (buffer_.size() > 0) return read_head();
    place(Place::idle);
    arm(std::chrono::steady_clock::now() + hub_.options.idle_timeout, Deadline::idle);
    // Nothing is read, and no buffer held, before the client sends something.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return self->shut();
      self->read_head();
    });
  }

  void read_head() {
    place(Place::head);
    head_started_ = std::chrono::steady_clock::now();
    arm(head_started_ + hub_.options.head_timeout, Deadline::head);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->hub_.note_buffer(self->buffer_.capacity());
                              self->on_header(ec);
                            });
  }

  // The key under which the workers give clients turns: the token as sent
  // (checked by the worker), else the address.
  std::string work_key(const Request& head) const {
    if (auto auth = head.header("authorization")) return "t " + *auth;
    return "a " + peer_;
  }

  void on_header(boost::system::error_code ec) {
    if (ec) return refuse_or_end(ec);
    place(Place::busy);
    started_ = std::chrono::steady_clock::now();
    arm(head_started_ + hub_.options.request_timeout, Deadline::body);
    Request head = to_request(parser_->get());
    head.peer = peer_;
    work_key_ = work_key(head);
    // A request without a body is judged and answered by one job.
    const bool whole = parser_->is_done();
    auto work = std::make_shared<Work>();
    work->request = std::move(head);
    hub_.workers.post(work_key_, [self = shared_from_this(), work, whole] {
      work->admission = self->hub_.backend.admit(work->request);
      if (!work->admission.refusal && whole) self->run_handler(*work);
      asio::post(self->executor(), [self, work] { self->on_judged(std::move(*work)); });
    });
  }

  // On a worker. A user whose answers not yet taken fill its share is not
  // given another.
  void run_handler(Work& work) {
    if (!work.admission.user.empty() && hub_.answers_full(work.admission.user)) {
      work.response = busy();
      work.answers_full = true;
      return;
    }
    work.response = hub_.backend.handle(work.request);
  }

  void on_judged(Work work) {
    if (closed_) return;
    auto& admission = work.admission;
    if (admission.refusal) return answer_early(std::move(*admission.refusal), work.request);
    user_ = admission.user;
    if (work.response) return deliver(std::move(work));
    const std::size_t limit = std::min(admission.body_limit, hub_.options.body_limit);
    const auto declared = parser_->content_length();
    if (declared && *declared > limit) {
      hub_.log_cut(peer_, "too-large",
                   "declared body of " + std::to_string(*declared) + " bytes over the route's " +
                       std::to_string(limit) + "; answered 400");
      return answer_early(invalid_request(), work.request, true);
    }
    // A chunked body may grow to the route's limit, so it holds that much.
    const std::size_t need = declared ? static_cast<std::size_t>(*declared) : limit;
    if (auto refused = hub_.take_body(need, user_); !refused.empty()) {
      hub_.log_cut(peer_, "refused", refused);
      return answer_early(busy(), work.request, true);
    }
    body_held_ = need;
    body_user_ = user_;
    parser_->body_limit(limit);
    body_got_.store(0);
    place(Place::body);
    if (parser_->get()[http::field::expect] == "100-continue") {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(socket_, *cont, [self = shared_from_this(), cont](boost::system::error_code ec, std::size_t) {
        if (ec) return self->shut();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return answer();
    parser_->eager(true);
    // Only an unfinished size line or trailer stays in the buffer between
    // reads; either past the limit overflows it and answers 400.
    if (parser_->chunked()) buffer_.max_size(std::max(kChunkLineLimit, buffer_.size()));
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->hub_.note_buffer(self->buffer_.capacity());
                            self->body_got_.fetch_add(n);
                            if (ec) return self->refuse_or_end(ec);
                            self->read_body();
                          });
  }

  // A request that is not well-formed HTTP, or too large, gets one 400 and the
  // connection ends; a closed, cut or idle connection just ends.
  void refuse_or_end(boost::system::error_code ec) {
    release_body();
    if (closed_) return;
    const bool http_error = ec.category() == http::make_error_code(http::error::end_of_stream).category();
    const bool ended = ec == http::error::end_of_stream || ec == http::error::partial_message;
    if (!http_error || ended) return shut();
    std::string why = ec.message();
    if (ec == http::error::buffer_overflow)
      why = parser_ && parser_->is_header_done() && parser_->chunked()
                ? "chunk size line or trailer over " + std::to_string(kChunkLineLimit) + " bytes"
                : "request head or read buffer over its limit";
    hub_.log_cut(peer_, "malformed", why + "; answered 400");
    started_ = std::chrono::steady_clock::now();
    send(invalid_request(), 11, false, "-", "-", true, true);
  }

  // The answer from the head alone. With a body still to come the connection
  // cannot be read on, so it ends after the answer. `quiet`: the refusal has
  // its own line already.
  void answer_early(Response response, const Request& head, bool quiet = false) {
    const bool body_pending = !parser_->is_done();
    const auto& msg = parser_->get();
    send(std::move(response), msg.version(), msg.keep_alive() && !body_pending, head.method, head.path,
         body_pending, quiet);
  }

  void answer() {
    release_body();
    place(Place::busy);
    auto work = std::make_shared<Work>();
    work->request = to_request(parser_->get());
    work->request.peer = peer_;
    work->admission.user = user_;
    hub_.workers.post(work_key_, [self = shared_from_this(), work] {
      self->run_handler(*work);
      asio::post(self->executor(), [self, work] {
        if (self->closed_) return;
        self->deliver(std::move(*work));
      });
    });
  }

  // A handler's answer, unless it does not fit what answers may hold.
  void deliver(Work work) {
    place(Place::busy);
    const auto& msg = parser_->get();
    bool quiet = false;
    if (work.answers_full) {
      hub_.answers_refused.fetch_add(1);
      hub_.log_cut(peer_, "refused",
                   "one user's answers not yet taken fill its share of " + mib_text(hub_.user_answers) +
                       "; answered 503");
      quiet = true;
    }
    send(std::move(*work.response), msg.version(), msg.keep_alive(), work.request.method, work.request.path, false,
         quiet);
  }

  using Body = http::span_body<const char>;
  // An answer on its way: its bytes (shared or its own, the latter counted
  // against the answer budget), the message over them and the serializer
  // that tracks how much the client has taken.
  struct Outgoing {
    Hub& hub;
    std::shared_ptr<const std::string> bytes;
    bool shared;
    std::string user;  // whose share a private answer takes
    std::string method, path;
    bool drain = false;
    bool quiet = false;
    http::response<Body> msg;
    std::optional<http::response_serializer<Body>> sr;
    Outgoing(Hub& h, std::shared_ptr<const std::string> b, bool s, std::string u)
        : hub(h), bytes(std::move(b)), shared(s), user(std::move(u)) {
      hub.answer_begins(bytes.get(), shared);
    }
    ~Outgoing() {
      if (!shared) hub.give_answer(bytes->size(), user);
      hub.answer_ends(bytes.get(), shared);
    }
  };

  // `drain`: the client may still be sending; its bytes are read and dropped
  // for a moment so that closing does not reset the connection before the
  // client has read the answer. `quiet`: no access line (the refusal or
  // fault has its own, rate-limited).
  void send(Response res, unsigned version, bool keep_alive, std::string method, std::string path, bool drain,
            bool quiet) {
    ++requests_;
    const auto now = std::chrono::steady_clock::now();
    if (requests_ >= hub_.options.keepalive_requests || now - accepted_ >= hub_.options.keepalive_lifetime)
      keep_alive = false;
    const bool shared = res.shared_body != nullptr;
    if (!shared) {
      if (auto refused = hub_.take_answer(res.body.size(), user_); !refused.empty()) {
        hub_.answers_refused.fetch_add(1);
        hub_.log_cut(peer_, "refused", refused);
        res = busy();
        quiet = true;
        hub_.take_answer(res.body.size(), user_);
      }
    }
    auto bytes = shared ? std::move(res.shared_body) : std::make_shared<const std::string>(std::move(res.body));
    auto out = std::make_shared<Outgoing>(hub_, std::move(bytes), shared, user_);
    out->method = std::move(method);
    out->path = std::move(path);
    out->drain = drain;
    out->quiet = quiet;
    auto& msg = out->msg;
    msg.result(static_cast<http::status>(res.status));
    msg.version(version);
    msg.set(http::field::server, "tandrel-backend");
    if (!res.content_type.empty()) msg.set(http::field::content_type, res.content_type);
    msg.set("X-Content-Type-Options", "nosniff");
    for (const auto& [k, v] : res.headers) msg.set(k, v);
    msg.body() = Body::value_type(out->bytes->data(), out->bytes->size());
    msg.keep_alive(keep_alive);
    msg.prepare_payload();
    out->sr.emplace(msg);
    // Answered early with a body still coming: on its way out, so the first
    // to give its place to a newcomer.
    if (drain) place(Place::draining);
    answer_deadline_ = now + hub_.options.answer_timeout;
    write_some(std::move(out));
  }

  // The send deadline starts again whenever the client takes some of the
  // answer, but never past the answer's own deadline.
  void arm_send() {
    const auto next = std::chrono::steady_clock::now() + hub_.options.send_timeout;
    if (next < answer_deadline_)
      arm(next, Deadline::send);
    else
      arm(answer_deadline_, Deadline::answer);
  }

  void write_some(std::shared_ptr<Outgoing> out) {
    arm_send();
    http::async_write_some(socket_, *out->sr,
                           [self = shared_from_this(), out](boost::system::error_code ec, std::size_t) {
                             if (!ec && !out->sr->is_done()) return self->write_some(out);
                             if (!out->quiet)
                               self->hub_.log_request(self->peer_, out->method, out->path, out->msg.result_int(),
                                                      std::chrono::steady_clock::now() - self->started_);
                             if (ec || self->closed_) return self->shut();
                             if (out->drain) return self->drain();
                             if (!out->msg.keep_alive()) return self->finish();
                             self->unread_mark_ = std::numeric_limits<std::size_t>::max();
                             self->pace_delay_ = kPaceFirst;
                             self->await_read(std::move(out));
                           });
  }

  // The next request is read only once the client has read this answer (all
  // but kUnreadAllowance of it): the kernel does not hold answers ahead of a
  // reader any more than the server does. The send deadline starts again
  // each time the client has taken kProgressStep more.
  void await_read(std::shared_ptr<Outgoing> out) {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
    const auto unread = static_cast<std::size_t>(std::max(queued, 0));
    if (unread <= kUnreadAllowance) {
      out.reset();
      // A large request's buffer is not kept for the next one.
      buffer_.shrink_to_fit();
      return next_request();
    }
    if (unread_mark_ == std::numeric_limits<std::size_t>::max() || unread + kProgressStep <= unread_mark_) {
      unread_mark_ = unread;
      pace_delay_ = kPaceFirst;
      arm_send();
    }
    pace_.expires_after(pace_delay_);
    pace_delay_ = std::min(pace_delay_ * 2, kPaceMost);
    pace_.async_wait([self = shared_from_this(), out = std::move(out)](boost::system::error_code ec) mutable {
      if (ec || self->closed_) return;
      self->await_read(std::move(out));
    });
  }

  void drain() {
    finish();
    place(Place::draining);
    parser_.reset();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    arm(std::chrono::steady_clock::now() + kDrainLimit, Deadline::drain);
    drain_some();
  }

  // Into the connection's own buffer, overwritten by each read.
  void drain_some() {
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->closed_ || self->drained_ > self->hub_.options.body_limit) return self->shut();
      self->drain_some();
    });
  }

  // The deadline of what the connection waits for now; a later call replaces it.
  void arm(std::chrono::steady_clock::time_point at, Deadline what) {
    deadline_ = what;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_deadline();
    });
  }

  void on_deadline() {
    // A wait that ended just as the deadline was replaced.
    if (closed_ || timer_.expiry() > std::chrono::steady_clock::now()) return;
    const auto& o = hub_.options;
    switch (deadline_) {
      case Deadline::idle:
      case Deadline::drain:
        break;
      case Deadline::head:
        hub_.cut_slow.fetch_add(1);
        hub_.log_cut(peer_, "head-timeout", "request head not whole within " + seconds_text(o.head_timeout));
        break;
      case Deadline::body:
        hub_.cut_slow.fetch_add(1);
        hub_.log_cut(peer_, "body-timeout", "request not whole within " + seconds_text(o.request_timeout));
        break;
      case Deadline::send:
        hub_.cut_slow.fetch_add(1);
        hub_.log_cut(peer_, "send-timeout", "client took none of the answer for " + seconds_text(o.send_timeout));
        break;
      case Deadline::answer:
        hub_.cut_slow.fetch_add(1);
        hub_.log_cut(peer_, "answer-timeout", "client did not take the whole answer within " +
                                                  seconds_text(o.answer_timeout));
        break;
    }
    shut();
  }

  void release_body() {
    if (body_held_ == 0) return;
    hub_.give_body(body_held_, body_user_);
    body_held_ = 0;
  }

  // Ends sending; the client still reads what was sent.
  void finish() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Ends the connection at once: pending reads and writes end with an error,
  // and the connection goes with the last of them.
  void shut() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    pace_.cancel();
    socket_.close(ignored);
    std::lock_guard g(hub_.m);
    unlist_locked();
  }

  // Into the hub's list of its place (at the back); a connection without a
  // place of its own, closed, or whose place went to a newcomer is on none.
  void place(Place where) {
    std::lock_guard g(hub_.m);
    place_locked(where);
  }
  void place_locked(Place where) {
    unlist_locked();
    if (closed_ || !counted_ || room_given_) return;
    auto& list = hub_.places[static_cast<int>(where)];
    list.push_back(this);
    where_ = std::prev(list.end());
    place_ = where;
    placed_at_ = std::chrono::steady_clock::now();
    if (in_progress(where)) {
      ++hub_.places_by_peer[peer_];
      placed_user_ = user_;
      if (!placed_user_.empty()) ++hub_.places_by_user[placed_user_];
    }
  }
  static bool in_progress(Place p) { return p == Place::body || p == Place::busy; }
  static void count_down(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it == counts.end()) return;
    if (--it->second == 0) counts.erase(it);
  }
  void unlist_locked() {
    if (place_ == Place::none) return;
    hub_.places[static_cast<int>(place_)].erase(where_);
    if (in_progress(place_)) {
      count_down(hub_.places_by_peer, peer_);
      if (!placed_user_.empty()) count_down(hub_.places_by_user, placed_user_);
    }
    place_ = Place::none;
  }
  // Under the hub's lock: a body too slow to keep its place at the cap.
  bool slow_body_locked(std::chrono::steady_clock::time_point now) const {
    const auto rate = hub_.options.min_body_rate;
    if (rate == 0 || now - placed_at_ < kBodyPaceGrace) return false;
    const double seconds = std::chrono::duration<double>(now - placed_at_).count();
    return static_cast<double>(body_got_.load()) < static_cast<double>(rate) * seconds;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer pace_;  // looks again whether the client has read the answer
  std::size_t unread_mark_ = 0;
  std::chrono::milliseconds pace_delay_{0};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Hub& hub_;
  std::string peer_ = "-";
  std::chrono::steady_clock::time_point accepted_, head_started_, started_, answer_deadline_;
  Deadline deadline_ = Deadline::idle;
  bool closed_ = false;
  std::size_t requests_ = 0;
  std::size_t body_held_ = 0;
  std::string body_user_;
  std::string user_;  // the session's user of the request in progress
  std::string work_key_;
  std::size_t drained_ = 0;
  std::atomic<std::size_t> body_got_{0};  // bytes of the body in progress, read by the accept
  // Under hub_.m.
  bool counted_ = false;     // holds one of the open places
  bool room_given_ = false;  // its place went to a newcomer
  Place place_ = Place::none;
  std::list<Connection*>::iterator where_;
  std::chrono::steady_clock::time_point placed_at_;
  std::string placed_user_;
};

std::pair<std::shared_ptr<Connection>, std::string> Hub::take_room_locked() {
  // One already on its way out has no place to give.
  auto take = [&](Connection* c) -> std::shared_ptr<Connection> {
    auto alive = c->weak_from_this().lock();
    if (!alive) return nullptr;
    c->unlist_locked();
    c->room_given_ = true;
    return alive;
  };
  auto first_of = [&](Place p, const std::function<bool(const Connection&)>& fits) -> std::shared_ptr<Connection> {
    for (Connection* c : places[static_cast<int>(p)]) {
      if (!fits(*c)) continue;
      if (auto alive = take(c)) return alive;
    }
    return nullptr;
  };
  auto any = [](const Connection&) { return true; };
  const auto now = std::chrono::steady_clock::now();
  // A connection accepted (or answered) a moment ago has had no time to send
  // its request: under a flood of reconnects, taking it as idle would close
  // every fresh client before its first byte is read.
  auto settled = [&](const Connection& c) { return now - c.placed_at_ >= options.fresh_idle; };
  if (auto c = first_of(Place::draining, any)) return {c, "it was answered early and on its way out"};
  if (auto c = first_of(Place::idle, settled)) return {c, "it had no request in progress"};
  if (auto c = first_of(Place::body, [](const Connection& c) { return c.placed_user_.empty(); }))
    return {c, "its body came without a valid session"};
  if (auto c = first_of(Place::body, [&](const Connection& c) { return c.slow_body_locked(now); }))
    return {c, "its body came slower than " + std::to_string(options.min_body_rate) + " bytes a second"};
  // A head still arriving may be a fresh client's, mid-send.
  if (auto c = first_of(Place::head, any)) return {c, "its request head was still arriving"};
  if (auto c = first_of(Place::idle, any)) return {c, "it had no request in progress"};
  // The user holding most places past its share gives one up; failing
  // that, the address (which may hold several users' places).
  const std::string* user = nullptr;
  const std::string* peer = nullptr;
  std::size_t most = 0;
  for (const auto& [key, n] : places_by_user)
    if (n > user_places && n - user_places > most) most = n - user_places, user = &key;
  most = 0;
  if (!user)
    for (const auto& [key, n] : places_by_peer)
      if (n > peer_places && n - peer_places > most) most = n - peer_places, peer = &key;
  if (!user && !peer) return {};
  const std::string who = user ? "its user" : "its address";
  const std::string held = std::to_string(user ? places_by_user[*user] : places_by_peer[*peer]);
  const std::string share = std::to_string(user ? user_places : peer_places);
  auto of_holder = [&](const Connection& c) { return user ? c.placed_user_ == *user : c.peer_ == *peer; };
  for (Place p : {Place::body, Place::busy})
    if (auto c = first_of(p, of_holder))
      return {c, who + " held " + held + " places with a request in progress, past its share of " + share};
  return {};
}

struct Server::Impl : Hub {
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;
  std::unique_ptr<asio::steady_timer> trim_timer;
  std::unique_ptr<asio::steady_timer> log_timer;
  std::uint64_t trimmed_at = 0;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  Impl(Backend& b, ServerOptions o) : Hub(b, std::move(o)) {}

  void accept() {
    // Each connection lives on its own strand: its timer and its reads and
    // writes never run at once on two threads.
    acceptor->async_accept(asio::make_strand(*ioc), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors, say: try again shortly instead of spinning.
        accept_pause->expires_after(std::chrono::milliseconds(100));
        accept_pause->async_wait([this](boost::system::error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(kSendBuffer)), ignored);
      }
      auto conn = std::make_shared<Connection>(std::move(socket), *this);
      std::pair<std::shared_ptr<Connection>, std::string> room;
      bool admitted = false;
      {
        // Only this handler adds connections, and one accept runs at a time.
        std::lock_guard g(m);
        if (open < options.max_connections) {
          ++open;
          admitted = true;
        } else if ((room = take_room_locked()).first) {
          admitted = true;
        }
        conn->set_counted_locked(admitted);
      }
      if (auto victim = std::move(room.first))
        asio::post(victim->executor(), [victim, why = std::move(room.second)] { victim->close_for_room(why); });
      if (admitted) {
        asio::post(conn->executor(), [conn] { conn->start(); });
      } else {
        refused_at_cap.fetch_add(1);
        log_cut(conn->peer(), "refused",
                "connection cap " + std::to_string(options.max_connections) +
                    " reached and no connection may make room; answered 503");
        asio::post(conn->executor(), [conn] { conn->refuse(busy()); });
      }
      accept();
    });
  }

  // A body of up to 1 MiB parses into up to tens of MiB of small blocks,
  // which glibc keeps in its per-thread arenas for good. Blocks of 128 KiB
  // and more (the bodies themselves) go straight to the system and back; and
  // in any second after which at least kTrimAfter bytes of bodies have been
  // parsed since the last time, the arenas' free pages are returned.
  // Ordinary traffic parses far less.
  static constexpr std::uint64_t kTrimAfter = 256 * 1024;

  void start_returning_memory() {
    // A fixed threshold also stops glibc from raising it after large frees.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    trimmed_at = body_bytes_parsed();
    trim_timer = std::make_unique<asio::steady_timer>(*ioc);
    trim_later();
  }

  // Lines about cut connections left out are counted within the second.
  void flush_log_later() {
    log_timer->expires_after(std::chrono::seconds(1));
    log_timer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      flush_unlogged();
      flush_log_later();
    });
  }

  void trim_later() {
    trim_timer->expires_after(std::chrono::seconds(1));
    trim_timer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      const std::uint64_t parsed = body_bytes_parsed();
      if (parsed - trimmed_at >= kTrimAfter) {
        malloc_trim(0);
        trimmed_at = parsed;
      }
      trim_later();
    });
  }
};

Server::Server(Backend& backend, ServerOptions options) : impl_(std::make_unique<Impl>(backend, std::move(options))) {}

Server::~Server() { stop(); }

Status Server::start() {
  auto& i = *impl_;
  i.ioc = std::make_unique<asio::io_context>(static_cast<int>(i.options.threads));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(i.options.host, ec);
  if (ec) return fail("cannot listen on " + i.options.host + ": " + ec.message());
  tcp::endpoint endpoint(address, i.options.port);
  i.acceptor = std::make_unique<tcp::acceptor>(*i.ioc);
  if (i.acceptor->open(endpoint.protocol(), ec); ec) return fail("cannot open a socket: " + ec.message());
  i.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (i.acceptor->bind(endpoint, ec); ec)
    return fail("cannot listen on " + i.options.host + ":" + std::to_string(i.options.port) + ": " + ec.message());
  if (i.acceptor->listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail("cannot listen: " + ec.message());
  i.port = i.acceptor->local_endpoint().port();
  i.accept_pause = std::make_unique<asio::steady_timer>(*i.ioc);
  if (i.options.return_memory) i.start_returning_memory();
  i.log_timer = std::make_unique<asio::steady_timer>(*i.ioc);
  i.flush_log_later();
  const std::size_t workers = std::max<std::size_t>(i.options.workers, 1);
  i.workers.start(workers, std::max<std::size_t>(workers / 4, 1));
  i.accept();
  const std::size_t n = i.options.threads == 0 ? 1 : i.options.threads;
  for (std::size_t t = 0; t < n; ++t) i.threads.emplace_back([ioc = i.ioc.get()] { ioc->run(); });
  return {};
}

void Server::stop() {
  auto& i = *impl_;
  if (!i.ioc) return;
  i.ioc->stop();
  for (auto& t : i.threads) t.join();
  i.threads.clear();
  // Jobs not begun hold connections, which must go before their context.
  i.workers.stop();
  boost::system::error_code ignored;
  if (i.acceptor) i.acceptor->close(ignored);
  // Dropping the context destroys the suspended connections with it.
  i.accept_pause.reset();
  i.trim_timer.reset();
  i.log_timer.reset();
  i.acceptor.reset();
  i.ioc.reset();
}

std::uint16_t Server::port() const { return impl_->port; }

ServerStats Server::stats() const {
  const auto& i = *impl_;
  ServerStats s;
  std::lock_guard g(i.m);
  s.open_connections = i.open;
  s.idle_connections = i.places[static_cast<int>(Place::idle)].size();
  s.heads_arriving = i.places[static_cast<int>(Place::head)].size();
  s.bodies_arriving = i.places[static_cast<int>(Place::body)].size();
  s.body_bytes_held = i.reading;
  for (const auto& [user, held] : i.by_user) s.largest_user_body_share = std::max(s.largest_user_body_share, held);
  for (const auto& [user, held] : i.answers_by_user)
    s.largest_user_answer_bytes = std::max(s.largest_user_answer_bytes, held);
  for (const auto& [user, held] : i.places_by_user) s.largest_user_places = std::max(s.largest_user_places, held);
  s.answers_refused = i.answers_refused.load();
  s.largest_read_buffer = i.largest_buffer.load();
  s.answers_in_flight = i.answers_in_flight;
  s.private_answer_bytes = i.private_bytes;
  s.shared_answers = i.shared_sending.size();
  s.closed_for_room = i.closed_for_room.load();
  s.refused_at_cap = i.refused_at_cap.load();
  s.cut_slow = i.cut_slow.load();
  return s;
}

std::string Server::base_url() const {
  std::string host = impl_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port);
}

Result<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return fail("expected HOST:PORT");
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return fail("the port must be a number");
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return fail("the port must be at most 65535");
  }
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return fail("the host must be an IP address");
  return std::pair<std::string, std::uint16_t>(host, static_cast<std::uint16_t>(port));
}

}  // namespace tandrel::backend
