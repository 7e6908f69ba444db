#include "server.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tandrel::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(60);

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

http::response<http::string_body> to_message(Response&& res, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::server, "tandrel-backend");
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  out.set("X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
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

// What the connections of one server share: how many are open and how many
// body bytes they are reading.
struct Gate {
  std::size_t max_connections;
  std::size_t body_budget;
  std::size_t body_ceiling;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> reading{0};

  bool take_body(std::size_t n) {
    std::size_t now = reading.load();
    do {
      if (n > body_budget || now > body_budget - n) return false;
    } while (!reading.compare_exchange_weak(now, now + n));
    return true;
  }
  void give_body(std::size_t n) { reading.fetch_sub(n); }
};

constexpr auto kDrainLimit = std::chrono::seconds(2);
// Bytes that are dropped unread land here, whichever connection read them:
// nothing ever looks at them, so they cost no memory per connection.
char g_dropped[64 * 1024];
// Bodies are read in pieces of up to this size rather than the few hundred
// bytes a fresh buffer holds, so a large body costs few reads.
constexpr std::size_t kBodyPiece = 64 * 1024;

Response busy() {
  Response r = json_response(503, json{{"error", "busy"}});
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace

// One connection: read a request's head, judge it, read its body, answer it,
// and again while the client keeps the connection alive. Plain completion
// handlers on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Log = std::function<void(const std::string&, std::string_view, std::string_view, int,
                                 std::chrono::steady_clock::duration)>;
  // `counted`: holds one of the gate's open connections until it ends.
  Connection(tcp::socket socket, Backend& backend, Gate& gate, bool counted, Log log)
      : stream_(std::move(socket)), backend_(backend), gate_(gate), counted_(counted), log_(std::move(log)) {
    boost::system::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string();
  }
  ~Connection() {
    release_body();
    if (counted_) gate_.open.fetch_sub(1);
  }

  void start() { read_header(); }

  // Answers without reading anything, then ends the connection.
  void refuse(Response response) {
    started_ = std::chrono::steady_clock::now();
    write(to_message(std::move(response), 11, false), "-", "-", true);
  }

 private:
  void read_header() {
    parser_.emplace();
    // The route decides how much body it reads, once the head is judged.
    parser_->body_limit(boost::none);
    stream_.expires_after(kIdleLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(boost::system::error_code ec) {
    if (ec) return refuse_or_end(ec);
    started_ = std::chrono::steady_clock::now();
    auto& msg = parser_->get();
    Request head = to_request(msg);
    auto admission = backend_.admit(head);
    if (admission.refusal) return answer_early(std::move(*admission.refusal), head);
    if (!parser_->is_done()) {
      const std::size_t limit = std::min(admission.body_limit, gate_.body_ceiling);
      const auto declared = parser_->content_length();
      if (declared && *declared > limit) return answer_early(invalid_request(), head);
      // A chunked body may grow to the route's limit, so it holds that much.
      const std::size_t need = declared ? static_cast<std::size_t>(*declared) : limit;
      if (!gate_.take_body(need)) return answer_early(busy(), head);
      body_held_ = need;
      parser_->body_limit(limit);
    }
    if (msg[http::field::expect] == "100-continue" && !parser_->is_done()) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return answer();
    buffer_.reserve(std::min(body_held_, kBodyPiece));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->refuse_or_end(ec);
      self->answer();
    });
  }

  // A request that is not well-formed HTTP, or too large, gets one 400 and the
  // connection ends; a closed or idle connection just ends.
  void refuse_or_end(boost::system::error_code ec) {
    release_body();
    const bool http_error = ec.category() == http::make_error_code(http::error::end_of_stream).category();
    const bool closed = ec == http::error::end_of_stream || ec == http::error::partial_message;
    if (!http_error || closed) return close();
    started_ = std::chrono::steady_clock::now();
    write(to_message(invalid_request(), 11, false), "-", "-", true);
  }

  // The answer from the head alone. With a body still to come the connection
  // cannot be read on, so it ends after the answer.
  void answer_early(Response response, const Request& head) {
    const bool body_pending = !parser_->is_done();
    const auto& msg = parser_->get();
    write(to_message(std::move(response), msg.version(), msg.keep_alive() && !body_pending), head.method, head.path,
          body_pending);
  }

  void answer() {
    auto& msg = parser_->get();
    Request request = to_request(msg);
    Response response = backend_.handle(request);
    release_body();
    write(to_message(std::move(response), msg.version(), msg.keep_alive()), request.method, request.path, false);
  }

  // `drain`: the client may still be sending; its bytes are read and dropped
  // for a moment so that closing does not reset the connection before the
  // client has read the answer.
  void write(http::response<http::string_body> out, std::string method, std::string path, bool drain) {
    auto message = std::make_shared<http::response<http::string_body>>(std::move(out));
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, method = std::move(method), path = std::move(path), drain](
                          boost::system::error_code ec, std::size_t) {
                        self->log_(self->peer_, method, path, message->result_int(),
                                   std::chrono::steady_clock::now() - self->started_);
                        if (!ec && drain) return self->drain();
                        if (ec || !message->keep_alive()) return self->close();
                        // A large request's buffer is not kept for the next one.
                        self->buffer_.shrink_to_fit();
                        self->read_header();
                      });
  }

  void drain() {
    close();
    parser_.reset();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    stream_.expires_after(kDrainLimit);
    drain_some();
  }

  void drain_some() {
    stream_.async_read_some(asio::buffer(g_dropped),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > self->gate_.body_ceiling) return;
                              self->drain_some();
                            });
  }

  void release_body() {
    if (body_held_ == 0) return;
    gate_.give_body(body_held_);
    body_held_ = 0;
  }

  void close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Backend& backend_;
  Gate& gate_;
  bool counted_;
  Log log_;
  std::string peer_ = "-";
  std::chrono::steady_clock::time_point started_;
  std::size_t body_held_ = 0;
  std::size_t drained_ = 0;
};

struct Server::Impl {
  Backend& backend;
  ServerOptions options;
  Gate gate;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;
  std::unique_ptr<asio::steady_timer> trim_timer;
  std::uint64_t trimmed_at = 0;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::mutex log_mutex;

  Impl(Backend& b, ServerOptions o)
      : backend(b), options(std::move(o)), gate{options.max_connections, options.body_budget, options.body_limit} {}

  void log(const std::string& peer, std::string_view method, std::string_view path, int status,
           std::chrono::steady_clock::duration took) {
    if (path.size() > 200) path = path.substr(0, 200);
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1fms", ms);
    std::string line = utc_now() + " " + peer + " " + std::string(method) + " " + std::string(path) + " " +
                       std::to_string(status) + " " + dur;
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

  void accept() {
    // Each connection lives on its own strand: the stream's timer and its
    // reads and writes never run at once on two threads.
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
      auto log_line = [this](const std::string& peer, std::string_view method, std::string_view path, int status,
                             std::chrono::steady_clock::duration took) { log(peer, method, path, status, took); };
      // Only this handler adds connections, and one accept runs at a time.
      if (gate.open.load() >= gate.max_connections) {
        std::make_shared<Connection>(std::move(socket), backend, gate, false, std::move(log_line))->refuse(busy());
      } else {
        gate.open.fetch_add(1);
        std::make_shared<Connection>(std::move(socket), backend, gate, true, std::move(log_line))->start();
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
