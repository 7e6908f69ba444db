#include "server.hpp"

#include <unistd.h>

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

// One connection: read a request, answer it, and again while the client keeps
// the connection alive. Plain completion handlers on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Log = std::function<void(const std::string&, std::string_view, std::string_view, int,
                                 std::chrono::steady_clock::duration)>;
  Connection(tcp::socket socket, Backend& backend, std::size_t body_limit, Log log)
      : stream_(std::move(socket)), backend_(backend), body_limit_(body_limit), log_(std::move(log)) {
    boost::system::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string();
  }

  void start() { read_header(); }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(body_limit_);
    stream_.expires_after(kIdleLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(boost::system::error_code ec) {
    if (ec) return refuse_or_end(ec);
    if (parser_->get()[http::field::expect] == "100-continue") {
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
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->refuse_or_end(ec);
      self->answer();
    });
  }

  // A request that is not well-formed HTTP, or too large, gets one 400 and the
  // connection ends; a closed or idle connection just ends.
  void refuse_or_end(boost::system::error_code ec) {
    const bool http_error = ec.category() == http::make_error_code(http::error::end_of_stream).category();
    const bool closed = ec == http::error::end_of_stream || ec == http::error::partial_message;
    if (!http_error || closed) return close();
    started_ = std::chrono::steady_clock::now();
    write(to_message(invalid_request(), 11, false), "-", "-");
  }

  void answer() {
    started_ = std::chrono::steady_clock::now();
    auto& msg = parser_->get();
    Request request = to_request(msg);
    Response response = backend_.handle(request);
    write(to_message(std::move(response), msg.version(), msg.keep_alive()), request.method, request.path);
  }

  void write(http::response<http::string_body> out, std::string method, std::string path) {
    auto message = std::make_shared<http::response<http::string_body>>(std::move(out));
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, method = std::move(method), path = std::move(path)](
                          boost::system::error_code ec, std::size_t) {
                        self->log_(self->peer_, method, path, message->result_int(),
                                   std::chrono::steady_clock::now() - self->started_);
                        if (ec || !message->keep_alive()) return self->close();
                        self->read_header();
                      });
  }

  void close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Backend& backend_;
  std::size_t body_limit_;
  Log log_;
  std::string peer_ = "-";
  std::chrono::steady_clock::time_point started_;
};

struct Server::Impl {
  Backend& backend;
  ServerOptions options;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::mutex log_mutex;

  Impl(Backend& b, ServerOptions o) : backend(b), options(std::move(o)) {}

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
      if (!ec) {
        auto log_line = [this](const std::string& peer, std::string_view method, std::string_view path, int status,
                               std::chrono::steady_clock::duration took) { log(peer, method, path, status, took); };
        std::make_shared<Connection>(std::move(socket), backend, options.body_limit, std::move(log_line))->start();
      }
      accept();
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
