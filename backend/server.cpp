#include "server.hpp"

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

}  // namespace

class Connection;

// What the connections of one server share: the caps and what is held
// against them, the connections waiting for a request (which may be closed
// to make room), the answers in flight, and the log.
struct Hub {
  Backend& backend;
  ServerOptions options;
  std::size_t user_share;

  mutable std::mutex m;  // everything down to the atomics
  std::size_t open = 0;
  std::size_t reading = 0;
  std::unordered_map<std::string, std::size_t> by_user;
  // Connections without a request in progress (none sent yet, or a head
  // still on its way), longest waiting first.
  std::list<Connection*> waiting;
  std::unordered_map<const std::string*, std::size_t> shared_sending;
  std::size_t answers_in_flight = 0;
  std::size_t private_bytes = 0;

  std::atomic<std::size_t> largest_buffer{0};
  std::atomic<std::uint64_t> closed_for_room{0}, refused_at_cap{0}, cut_slow{0};

  std::mutex log_mutex;
  std::int64_t log_second = 0;
  int lines_this_second = 0;
  std::uint64_t unlogged = 0;

  Hub(Backend& b, ServerOptions o)
      : backend(b),
        options(std::move(o)),
        user_share(std::max(options.user_body_share ? options.user_body_share : options.body_budget / 4,
                            options.body_limit)) {}

  // A body's bytes against the budget and, for a signed-in user, that user's share.
  bool take_body(std::size_t n, const std::string& user) {
    std::lock_guard g(m);
    if (n > options.body_budget || reading > options.body_budget - n) return false;
    if (!user.empty()) {
      auto& mine = by_user[user];
      if (n > user_share || mine > user_share - n) {
        if (mine == 0) by_user.erase(user);
        return false;
      }
      mine += n;
    }
    reading += n;
    return true;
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

  void note_buffer(std::size_t n) {
    std::size_t seen = largest_buffer.load();
    while (n > seen && !largest_buffer.compare_exchange_weak(seen, n)) {
    }
  }

  void answer_begins(const std::string* body, bool shared) {
    std::lock_guard g(m);
    ++answers_in_flight;
    if (shared)
      ++shared_sending[body];
    else
      private_bytes += body->size();
  }
  void answer_ends(const std::string* body, bool shared) {
    std::lock_guard g(m);
    --answers_in_flight;
    if (!shared) {
      private_bytes -= body->size();
      return;
    }
    auto it = shared_sending.find(body);
    if (it != shared_sending.end() && --it->second == 0) shared_sending.erase(it);
  }

  // The connection that has waited longest without a request in progress,
  // taken off its list with its place given to a newcomer; none when every
  // place holds a request. Under `m`; connections passed over go into
  // `passed`, to be let go of only after `m` is released (the last hold on
  // one destroys it, which takes `m`).
  std::shared_ptr<Connection> take_room_locked(std::vector<std::shared_ptr<Connection>>& passed);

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

  // A connection cut short or refused: "<time> <peer> cut <reason>: <why>".
  // A flood of them writes at most kCutLinesPerSecond lines a second; the
  // next line written says how many were left out.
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
};

// One connection: wait for a request, read its head, judge it, read its body,
// answer it, and again while the client keeps the connection alive. Plain
// completion handlers on the connection's strand; one timer holds the
// deadline of whatever the connection is waiting for.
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
  // Whether it holds one of the open places; under the hub's lock.
  void set_counted_locked(bool counted) { counted_ = counted; }

  void start() { next_request(); }

  // Answers without reading anything, then ends the connection.
  void refuse(Response response) {
    started_ = std::chrono::steady_clock::now();
    send(std::move(response), 11, false, "-", "-", true);
  }

  // Closes a connection picked to make room at the cap, unless a request has
  // begun on it since.
  void close_for_room() {
    if (!waiting_ || closed_) return;
    hub_.closed_for_room.fetch_add(1);
    hub_.log_cut(peer_, "for-room", "connection cap " + std::to_string(hub_.options.max_connections) +
                                        " reached; closed while it had no request in progress");
    shut();
  }

 private:
  friend struct Hub;
  enum class Deadline { idle, head, body, send, drain };

  void next_request() {
    waiting_ = true;
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The route decides how much body it reads, once the head is judged.
    parser_->body_limit(boost::none);
    buffer_.max_size(kReadLimit);
    list_in(&hub_.waiting);
    if (buffer_.size() > 0) return read_head();
    arm(std::chrono::steady_clock::now() + hub_.options.idle_timeout, Deadline::idle);
    // Nothing is read, and no buffer held, before the client sends something.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return self->shut();
      self->read_head();
    });
  }

  void read_head() {
    head_started_ = std::chrono::steady_clock::now();
    arm(head_started_ + hub_.options.head_timeout, Deadline::head);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->hub_.note_buffer(self->buffer_.capacity());
                              self->on_header(ec);
                            });
  }

  void on_header(boost::system::error_code ec) {
    waiting_ = false;
    list_in(nullptr);
    if (ec) return refuse_or_end(ec);
    started_ = std::chrono::steady_clock::now();
    arm(head_started_ + hub_.options.request_timeout, Deadline::body);
    auto& msg = parser_->get();
    Request head = to_request(msg);
    head.peer = peer_;
    auto admission = hub_.backend.admit(head);
    if (admission.refusal) return answer_early(std::move(*admission.refusal), head);
    if (!parser_->is_done()) {
      const std::size_t limit = std::min(admission.body_limit, hub_.options.body_limit);
      const auto declared = parser_->content_length();
      if (declared && *declared > limit) return answer_early(invalid_request(), head);
      // A chunked body may grow to the route's limit, so it holds that much.
      const std::size_t need = declared ? static_cast<std::size_t>(*declared) : limit;
      if (!hub_.take_body(need, admission.user)) return answer_early(busy(), head);
      body_held_ = need;
      body_user_ = std::move(admission.user);
      parser_->body_limit(limit);
    }
    if (msg[http::field::expect] == "100-continue" && !parser_->is_done()) {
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
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->hub_.note_buffer(self->buffer_.capacity());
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
    started_ = std::chrono::steady_clock::now();
    send(invalid_request(), 11, false, "-", "-", true);
  }

  // The answer from the head alone. With a body still to come the connection
  // cannot be read on, so it ends after the answer.
  void answer_early(Response response, const Request& head) {
    const bool body_pending = !parser_->is_done();
    const auto& msg = parser_->get();
    send(std::move(response), msg.version(), msg.keep_alive() && !body_pending, head.method, head.path,
         body_pending);
  }

  void answer() {
    auto& msg = parser_->get();
    Request request = to_request(msg);
    request.peer = peer_;
    Response response = hub_.backend.handle(request);
    release_body();
    send(std::move(response), msg.version(), msg.keep_alive(), request.method, request.path, false);
  }

  using Body = http::span_body<const char>;
  // An answer on its way: its bytes (shared or its own), the message over
  // them and the serializer that tracks how much the client has taken.
  struct Outgoing {
    Hub& hub;
    std::shared_ptr<const std::string> bytes;
    bool shared;
    std::string method, path;
    bool drain;
    http::response<Body> msg;
    std::optional<http::response_serializer<Body>> sr;
    Outgoing(Hub& h, std::shared_ptr<const std::string> b, bool s) : hub(h), bytes(std::move(b)), shared(s) {
      hub.answer_begins(bytes.get(), shared);
    }
    ~Outgoing() { hub.answer_ends(bytes.get(), shared); }
  };

  // `drain`: the client may still be sending; its bytes are read and dropped
  // for a moment so that closing does not reset the connection before the
  // client has read the answer.
  void send(Response res, unsigned version, bool keep_alive, std::string method, std::string path, bool drain) {
    ++requests_;
    const auto now = std::chrono::steady_clock::now();
    if (requests_ >= hub_.options.keepalive_requests || now - accepted_ >= hub_.options.keepalive_lifetime)
      keep_alive = false;
    const bool shared = res.shared_body != nullptr;
    auto bytes = shared ? std::move(res.shared_body) : std::make_shared<const std::string>(std::move(res.body));
    auto out = std::make_shared<Outgoing>(hub_, std::move(bytes), shared);
    out->method = std::move(method);
    out->path = std::move(path);
    out->drain = drain;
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
    write_some(std::move(out));
  }

  // The send deadline starts again whenever the client takes some of the
  // answer, as long as the connection's other limits allow.
  void write_some(std::shared_ptr<Outgoing> out) {
    arm(std::chrono::steady_clock::now() + hub_.options.send_timeout, Deadline::send);
    http::async_write_some(socket_, *out->sr,
                           [self = shared_from_this(), out](boost::system::error_code ec, std::size_t) {
                             if (!ec && !out->sr->is_done()) return self->write_some(out);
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
      arm(std::chrono::steady_clock::now() + hub_.options.send_timeout, Deadline::send);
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
    waiting_ = false;
    boost::system::error_code ignored;
    timer_.cancel();
    pace_.cancel();
    socket_.close(ignored);
    std::lock_guard g(hub_.m);
    unlist_locked();
  }

  // Onto one of the hub's lists of connections without a request in
  // progress (or off them, with null).
  void list_in(std::list<Connection*>* list) {
    std::lock_guard g(hub_.m);
    unlist_locked();
    if (!list || closed_) return;
    list->push_back(this);
    where_ = std::prev(list->end());
    listed_ = list;
  }
  void unlist_locked() {
    if (!listed_) return;
    listed_->erase(where_);
    listed_ = nullptr;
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
  std::chrono::steady_clock::time_point accepted_, head_started_, started_;
  Deadline deadline_ = Deadline::idle;
  bool waiting_ = false;  // no request in progress
  bool closed_ = false;
  std::size_t requests_ = 0;
  std::size_t body_held_ = 0;
  std::string body_user_;
  std::size_t drained_ = 0;
  // Under hub_.m.
  bool counted_ = false;     // holds one of the open places
  bool room_given_ = false;  // its place went to a newcomer
  std::list<Connection*>* listed_ = nullptr;
  std::list<Connection*>::iterator where_;
};

std::shared_ptr<Connection> Hub::take_room_locked(std::vector<std::shared_ptr<Connection>>& passed) {
  while (!waiting.empty()) {
    Connection* c = waiting.front();
    waiting.pop_front();
    c->listed_ = nullptr;
    // One already on its way out has no place to give.
    auto alive = c->weak_from_this().lock();
    if (!alive) continue;
    if (!c->counted_ || c->room_given_) {
      passed.push_back(std::move(alive));
      continue;
    }
    c->room_given_ = true;
    return alive;
  }
  return nullptr;
}

struct Server::Impl : Hub {
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;
  std::unique_ptr<asio::steady_timer> trim_timer;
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
      std::shared_ptr<Connection> room;
      std::vector<std::shared_ptr<Connection>> passed;
      bool admitted = false;
      {
        // Only this handler adds connections, and one accept runs at a time.
        std::lock_guard g(m);
        if (open < options.max_connections) {
          ++open;
          admitted = true;
        } else if ((room = take_room_locked(passed))) {
          admitted = true;
        }
        conn->set_counted_locked(admitted);
      }
      if (room) asio::post(room->executor(), [room] { room->close_for_room(); });
      if (admitted) {
        asio::post(conn->executor(), [conn] { conn->start(); });
      } else {
        refused_at_cap.fetch_add(1);
        log_cut(conn->peer(), "refused",
                "connection cap " + std::to_string(options.max_connections) +
                    " reached with a request in progress on every connection; answered 503");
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
  boost::system::error_code ignored;
  if (i.acceptor) i.acceptor->close(ignored);
  // Dropping the context destroys the suspended connections with it.
  i.accept_pause.reset();
  i.trim_timer.reset();
  i.acceptor.reset();
  i.ioc.reset();
}

std::uint16_t Server::port() const { return impl_->port; }

ServerStats Server::stats() const {
  const auto& i = *impl_;
  ServerStats s;
  std::lock_guard g(i.m);
  s.open_connections = i.open;
  s.body_bytes_held = i.reading;
  for (const auto& [user, held] : i.by_user) s.largest_user_body_share = std::max(s.largest_user_body_share, held);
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
