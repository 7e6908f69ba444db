#include "connection.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

namespace tandrel::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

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
// Bytes of an answer the client may leave unread while its next request is read.
constexpr std::size_t kUnreadAllowance = 64 * 1024;
// What the client must take of an answer to count as reading it.
constexpr std::size_t kProgressStep = 16 * 1024;
constexpr std::chrono::milliseconds kPaceFirst{5};
constexpr std::chrono::milliseconds kPaceMost{500};

// Methods that change nothing: their answer may be refused after the handler.
bool reads_only(std::string_view method) { return method == "GET" || method == "HEAD"; }

// How often a stalled answer's send deadline looks whether the client took
// more meanwhile: it is judged by when the client last took bytes, give or
// take this part of the deadline.
constexpr int kSendChecks = 4;
// The kernel shows a slow reader's takes only in bursts of its receive
// window (on a loopback link, tens of KiB): a client that has kept the
// answer's pace so far may wait this many send deadlines for its next.
constexpr int kLongestWait = 4;
// Requests refused from the head (401, 404, 405) in a row on one connection.
constexpr int kRefusalsInRow = 4;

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

// What a worker made of a request: the admission of its head and, for a
// request whose body is in (or has none), its answer.
struct Connection::Work {
  Request request;
  Backend::Admission admission;
  std::string principal;
  std::optional<Response> response;
  // Why a write was answered 503 unrun: its answer's room was not there.
  std::string refused;
};

using Body = http::span_body<const char>;
// An answer on its way: its bytes (shared or its own, the latter counted
// against the answer budget), the message over them and the serializer that
// tracks how much the client has taken.
struct Connection::Outgoing {
  Hub& hub;
  std::weak_ptr<Connection> conn;  // to end when the answer is cut to make room
  std::shared_ptr<const std::string> bytes;
  bool shared;
  std::string method, path;
  bool drain = false;
  bool quiet = false;
  http::response<Body> msg;
  std::optional<http::response_serializer<Body>> sr;
  Outgoing(Hub& h, std::weak_ptr<Connection> c, std::shared_ptr<const std::string> b, bool s)
      : hub(h), conn(std::move(c)), bytes(std::move(b)), shared(s) {
    hub.answer_begins(bytes.get(), shared);
  }
  ~Outgoing() {
    if (!shared) hub.give_answer(this);
    hub.answer_ends(bytes.get(), shared);
  }
};

std::shared_ptr<Connection> Connection::of_answer(Budget::Use use) {
  return static_cast<const Outgoing*>(use)->conn.lock();
}

Connection::Connection(tcp::socket socket, Hub& hub)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), pace_(socket_.get_executor()), buffer_(kReadLimit),
      hub_(hub) {
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) peer_ = endpoint.address().to_string();
  accepted_ = std::chrono::steady_clock::now();
  holding_.owner = this;
  holding_.fd = socket_.native_handle();
  holding_.network = network_principal(peer_);
}

Connection::~Connection() {
  std::lock_guard g(hub_.m);
  unlist_locked();
  hub_.bodies.give(this);
  hub_.answers.give(this);
  if (counted_ && !room_given_) --hub_.open;
}

void Connection::set_counted_locked(bool counted) {
  counted_ = counted;
  if (counted) place_locked(Place::idle);
}

void Connection::refuse(Response response) {
  started_ = std::chrono::steady_clock::now();
  principal_ = network_principal(peer_);
  send(std::move(response), 11, false, "-", "-", true, true);
}

void Connection::close_for_room(const std::string& why) {
  if (closed_) return;
  hub_.closed_for_room.fetch_add(1);
  hub_.log_cut(peer_, "for-room", why);
  shut();
}

void Connection::next_request() {
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  // The route decides how much body it reads, once the head is judged.
  parser_->body_limit(boost::none);
  buffer_.max_size(kReadLimit);
  user_.clear();
  principal_ = network_principal(peer_);
  if (buffer_.size() > 0) return read_head();
  place(Place::idle);
  arm(std::chrono::steady_clock::now() + hub_.options.idle_timeout, Deadline::idle);
  // Nothing is read, and no buffer held, before the client sends something.
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return self->shut();
    self->read_head();
  });
}

void Connection::read_head() {
  place(Place::head);
  head_started_ = std::chrono::steady_clock::now();
  arm(head_started_ + hub_.options.head_timeout, Deadline::head);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->hub_.note_buffer(self->buffer_.capacity());
                            self->on_header(ec);
                          });
}

void Connection::on_header(boost::system::error_code ec) {
  if (ec) return refuse_or_end(ec);
  started_ = std::chrono::steady_clock::now();
  arm(head_started_ + hub_.options.request_timeout, Deadline::body);
  Request head = to_request(parser_->get());
  head.peer = peer_;
  auto authorization = head.header("authorization");
  // Until the worker has judged the head, a token seen valid before stands
  // for its user; any other head for its network.
  principal_ = hub_.principal_of(peer_, authorization ? &*authorization : nullptr);
  place(Place::busy);
  // A request without a body is judged and answered by one job.
  const bool whole = parser_->is_done();
  auto work = std::make_shared<Work>();
  work->request = std::move(head);
  hub_.workers.post(principal_, [self = shared_from_this(), work, whole, authorization, judged_as = principal_] {
    work->admission = self->hub_.backend.admit(work->request);
    // A token refused (revoked, expired) is forgotten: it no longer counts as its user.
    const auto& refusal = work->admission.refusal;
    if (!work->admission.user.empty() || (refusal && refusal->status == 401))
      self->hub_.note_session(authorization ? &*authorization : nullptr, work->admission.user);
    if (!work->admission.user.empty()) {
      work->principal = user_principal(work->admission.user);
    } else {
      work->principal = network_principal(self->peer_);
    }
    auto judged = [self, work] { asio::post(self->executor(), [self, work] { self->on_judged(std::move(*work)); }); };
    if (work->admission.refusal || !whole) return judged();
    // A token seen for the first time was judged in its network's turn; its
    // handler runs in its user's. A change waits for the writer in its own lane.
    const Lane lane = reads_only(work->request.method) ? Lane::shared : Lane::writes;
    if (work->principal != judged_as || lane != Lane::shared)
      return self->hub_.workers.post(
          work->principal,
          [self, work, judged] {
            self->run_handler(*work);
            judged();
          },
          lane);
    self->run_handler(*work);
    judged();
  });
}

// On a worker. A read is built whatever the client holds, and judged by its
// size once built (`send`): a small one always goes out, a large one only
// with room. A write first takes its route's largest answer from the answer
// budget under the same rule, and is answered 503 unrun when that is not
// there: the answer to a change made then always fits, and is never
// replaced by a refusal. While its handler runs its place is kept; once it
// has run, an answer left unread gives way like any other.
void Connection::run_handler(Work& work) {
  if (reads_only(work.request.method)) {
    work.response = hub_.backend.handle(work.request);
    return;
  }
  Response refusal;
  const auto* route = hub_.backend.router().match(work.request, refusal);
  const std::size_t room = route ? route->rules.answer_limit : kSmallAnswer;
  if (room > kSmallAnswer) {
    work.refused = hub_.take_answer(this, work.principal, room, false, true);
    if (!work.refused.empty()) {
      work.response = busy();
      return;
    }
  }
  {
    std::lock_guard g(hub_.m);
    if (gone_ || room_given_) {
      // Its place went to another: nothing is changed for a client that will not hear of it.
      hub_.answers.give(this);
      work.refused = "its place went to another client";
      work.response = busy();
      return;
    }
    if (hub_.in_progress.holds(this)) hub_.in_progress.take(placed_principal_, this, 1, true, true);
  }
  work.response = hub_.backend.handle(work.request);
  std::lock_guard g(hub_.m);
  if (hub_.in_progress.holds(this)) hub_.in_progress.take(placed_principal_, this, 1, true, false);
}

void Connection::on_judged(Work work) {
  if (closed_) return;
  auto& admission = work.admission;
  principal_ = work.principal;
  if (admission.refusal) {
    // A connection pipelining requests refused from the head ends after a
    // few: each costs the server a judge and an answer, and a client that
    // means well does not send them in a row.
    const bool enough = ++refused_in_row_ >= kRefusalsInRow;
    return answer_early(std::move(*admission.refusal), work.request, false, enough);
  }
  refused_in_row_ = 0;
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
  if (auto refused = hub_.take_body(*this, principal_, need); !refused.empty()) {
    hub_.log_cut(peer_, "refused", refused);
    return answer_early(busy(), work.request, true);
  }
  body_held_ = true;
  parser_->body_limit(limit);
  holding_.body_got.store(0);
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

void Connection::read_body() {
  if (parser_->is_done()) return answer();
  parser_->eager(true);
  // Only an unfinished size line or trailer stays in the buffer between
  // reads; either past the limit overflows it and answers 400.
  if (parser_->chunked()) buffer_.max_size(std::max(kChunkLineLimit, buffer_.size()));
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                          self->hub_.note_buffer(self->buffer_.capacity());
                          self->holding_.body_got.fetch_add(n);
                          if (ec) return self->refuse_or_end(ec);
                          self->read_body();
                        });
}

// A request that is not well-formed HTTP, or too large, gets one 400 and the
// connection ends; a closed, cut or idle connection just ends.
void Connection::refuse_or_end(boost::system::error_code ec) {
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
void Connection::answer_early(Response response, const Request& head, bool quiet, bool last) {
  const bool body_pending = !parser_->is_done();
  const auto& msg = parser_->get();
  send(std::move(response), msg.version(), msg.keep_alive() && !body_pending && !last, head.method, head.path,
       body_pending, quiet);
}

void Connection::answer() {
  release_body();
  place(Place::busy);
  auto work = std::make_shared<Work>();
  work->request = to_request(parser_->get());
  work->request.peer = peer_;
  work->admission.user = user_;
  work->principal = principal_;
  const Lane lane = reads_only(work->request.method) ? Lane::shared : Lane::writes;
  hub_.workers.post(
      principal_,
      [self = shared_from_this(), work] {
        self->run_handler(*work);
        asio::post(self->executor(), [self, work] {
          if (self->closed_) return;
          self->deliver(std::move(*work));
        });
      },
      lane);
}

// A handler's answer, unless it does not fit what answers may hold.
void Connection::deliver(Work work) {
  place(Place::busy);
  const auto& msg = parser_->get();
  bool quiet = false;
  if (!work.refused.empty()) {
    hub_.answers_refused.fetch_add(1);
    hub_.log_cut(peer_, "refused", work.refused + " (the write was not run)");
    quiet = true;
  }
  // A handler that ran for a request that may change something has made its
  // change: its answer is sent in the room held for it.
  const bool change_made = work.refused.empty() && !reads_only(work.request.method);
  send(std::move(*work.response), msg.version(), msg.keep_alive(), work.request.method, work.request.path, false,
       quiet, change_made);
}

// `drain`: the client may still be sending; its bytes are read and dropped
// for a moment so that closing does not reset the connection before the
// client has read the answer. `quiet`: no access line (the refusal or fault
// has its own, rate-limited). `change_made`: the answer reports a change
// already made and is never replaced by a refusal.
void Connection::send(Response res, unsigned version, bool keep_alive, std::string method, std::string path,
                      bool drain, bool quiet, bool change_made) {
  ++requests_;
  const auto now = std::chrono::steady_clock::now();
  if (requests_ >= hub_.options.keepalive_requests || now - accepted_ >= hub_.options.keepalive_lifetime)
    keep_alive = false;
  const bool shared = res.shared_body != nullptr;
  auto bytes = shared ? std::move(res.shared_body) : std::make_shared<const std::string>(std::move(res.body));
  auto out = std::make_shared<Outgoing>(hub_, weak_from_this(), std::move(bytes), shared);
  if (!shared) {
    hub_.answer_bytes_built.fetch_add(out->bytes->size());
    if (change_made) {
      hub_.answer_in_room(this, out.get(), principal_, out->bytes->size());
    } else if (auto refused = hub_.take_answer(out.get(), principal_, out->bytes->size(),
                                               out->bytes->size() <= kSmallAnswer, false);
               !refused.empty()) {
      hub_.answers_refused.fetch_add(1);
      hub_.log_cut(peer_, "refused", refused);
      res = busy();
      quiet = true;
      out = std::make_shared<Outgoing>(hub_, weak_from_this(), std::make_shared<const std::string>(res.body), false);
      hub_.take_answer(out.get(), principal_, out->bytes->size(), true, false);
    }
  }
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
  // A larger answer has longer, at the slowest pace the send deadline lets
  // a reader keep.
  answer_deadline_ = now + hub_.options.answer_timeout;
  if (hub_.options.min_answer_rate > 0)
    answer_deadline_ += std::chrono::milliseconds(out->bytes->size() * 1000 / hub_.options.min_answer_rate);
  last_taken_ = answer_started_ = now;
  answer_base_ = taken_now_ = sent_;
  write_some(std::move(out));
}

// The send deadline counts from when the client last took kProgressStep
// more (longer for a client that has kept the pace), looked at a few times
// within it (the kernel takes more of a stalled answer only once much of
// its buffer is free), but never past the answer's own deadline.
void Connection::arm_send() {
  const auto now = std::chrono::steady_clock::now();
  const auto send_by = last_taken_ + allowed_wait();
  const auto check = std::min(send_by, now + hub_.options.send_timeout / kSendChecks);
  if (check < answer_deadline_)
    arm(check, Deadline::send);
  else
    arm(answer_deadline_, Deadline::answer);
}

bool Connection::took_more() {
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
  const std::uint64_t unread = static_cast<std::uint64_t>(std::max(queued, 0));
  const std::uint64_t taken = sent_ > unread ? sent_ - unread : 0;
  taken_now_ = taken;
  if (taken < taken_mark_ + kProgressStep) return false;
  taken_mark_ = taken;
  last_taken_ = std::chrono::steady_clock::now();
  return true;
}

std::chrono::milliseconds Connection::allowed_wait() const {
  const auto& o = hub_.options;
  if (o.min_answer_rate == 0) return o.send_timeout;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answer_started_);
  const std::uint64_t taken = taken_now_ > answer_base_ ? taken_now_ - answer_base_ : 0;
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  const bool kept_pace = taken * 1000 >= o.min_answer_rate * ms;
  return kept_pace ? o.send_timeout * kLongestWait : o.send_timeout;
}

bool Connection::hung_up() {
  pollfd p{socket_.native_handle(), 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void Connection::write_some(std::shared_ptr<Outgoing> out) {
  arm_send();
  http::async_write_some(socket_, *out->sr, [self = shared_from_this(), out](boost::system::error_code ec, std::size_t n) {
    self->sent_ += n;
    if (n > 0) self->took_more();
    if (!ec && !out->sr->is_done()) return self->write_some(out);
    if (!out->quiet)
      self->hub_.log_request(self->peer_, out->method, out->path, out->msg.result_int(),
                             std::chrono::steady_clock::now() - self->started_);
    if (ec || self->closed_) return self->shut();
    if (out->drain) return self->drain();
    if (!out->msg.keep_alive()) return self->finish();
    self->pace_delay_ = kPaceFirst;
    self->await_read(std::move(out));
  });
}

// The next request is read only once the client has read this answer (all
// but kUnreadAllowance of it): the kernel does not hold answers ahead of a
// reader any more than the server does. The send deadline starts again each
// time the client has taken kProgressStep more. A peer that hangs up leaves
// the unread count as it was, so the socket is watched for it too: what the
// answer holds is let go at once.
void Connection::await_read(std::shared_ptr<Outgoing> out) {
  if (hung_up()) return shut();
  int queued = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
  const auto unread = static_cast<std::size_t>(std::max(queued, 0));
  if (unread <= kUnreadAllowance) {
    out.reset();
    // A large request's buffer is not kept for the next one.
    buffer_.shrink_to_fit();
    return next_request();
  }
  if (took_more()) {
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

void Connection::drain() {
  finish();
  place(Place::draining);
  parser_.reset();
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  arm(std::chrono::steady_clock::now() + kDrainLimit, Deadline::drain);
  drain_some();
}

// Into the connection's own buffer, overwritten by each read.
void Connection::drain_some() {
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->closed_ || self->drained_ > self->hub_.options.body_limit) return self->shut();
    self->drain_some();
  });
}

// The deadline of what the connection waits for now; a later call replaces it.
void Connection::arm(std::chrono::steady_clock::time_point at, Deadline what) {
  deadline_ = what;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_deadline();
  });
}

void Connection::on_deadline() {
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
      // Only a look: the client may have taken more since.
      if (took_more() || std::chrono::steady_clock::now() < last_taken_ + allowed_wait()) return arm_send();
      hub_.cut_slow.fetch_add(1);
      hub_.log_cut(peer_, "send-timeout", "client took none of the answer for " + seconds_text(o.send_timeout));
      break;
    case Deadline::answer:
      hub_.cut_slow.fetch_add(1);
      hub_.log_cut(peer_, "answer-timeout",
                   "client did not take the whole answer within " + seconds_text(o.answer_timeout));
      break;
  }
  shut();
}

void Connection::release_body() {
  if (!body_held_) return;
  hub_.give_body(*this);
  body_held_ = false;
}

// Ends sending; the client still reads what was sent.
void Connection::finish() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// Ends the connection at once: pending reads and writes end with an error,
// and the connection goes with the last of them.
void Connection::shut() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  pace_.cancel();
  {
    // Off the lists before its descriptor can be reused.
    std::lock_guard g(hub_.m);
    unlist_locked();
    gone_ = true;
    hub_.answers.give(this);
  }
  socket_.close(ignored);
}

// Into the hub's list of its place (at the back); a connection without a
// place of its own, closed, or whose place went to a newcomer is on none. A
// request in progress counts as its principal's.
void Connection::place(Place where) {
  std::lock_guard g(hub_.m);
  place_locked(where);
}

void Connection::place_locked(Place where) {
  unlist_locked();
  if (closed_ || !counted_ || room_given_) return;
  auto& list = hub_.places[static_cast<int>(where)];
  list.push_back(&holding_);
  where_ = std::prev(list.end());
  holding_.place = where;
  holding_.since = std::chrono::steady_clock::now();
  holding_.signed_in = !user_.empty();
  if (in_progress(where)) {
    placed_principal_ = principal_;
    // Taken as one that may be cut; a write's handler keeps it while it runs.
    hub_.in_progress.take(placed_principal_, this, 1, true, false);
  } else if (where == Place::idle) {
    hub_.waiting.take(holding_.network, this, 1, true);
  }
}

void Connection::unlist_locked() {
  if (holding_.place == Place::none) return;
  hub_.places[static_cast<int>(holding_.place)].erase(where_);
  if (in_progress(holding_.place)) hub_.in_progress.give(this);
  if (holding_.place == Place::idle) hub_.waiting.give(this);
  holding_.place = Place::none;
}

}  // namespace tandrel::backend
