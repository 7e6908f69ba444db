#include "server.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tandrel::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto tuple_await = asio::as_tuple(asio::use_awaitable);

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Request to_request(const http::request<http::string_body>& msg) {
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
  r.body = msg.body();
  return r;
}

http::response<http::string_body> to_message(const Response& res, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::server, "tandrel-backend");
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  out.set("X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

}  // namespace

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
    std::lock_guard g(log_mutex);
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(tuple_await);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(acceptor->get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string peer = "-";
    boost::system::error_code peer_ec;
    auto endpoint = socket.remote_endpoint(peer_ec);
    if (!peer_ec) peer = endpoint.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      stream.expires_after(kIdleLimit);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_await);
      boost::system::error_code ec = hec;
      if (!ec && parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        auto [cec, cn] = co_await http::async_write(stream, cont, tuple_await);
        ec = cec;
      }
      if (!ec && !parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_await);
        ec = bec;
      }
      const auto started = std::chrono::steady_clock::now();
      if (ec) {
        // A request that is not well-formed HTTP, or too large, gets one 400
        // and the connection ends; a closed or idle connection just ends.
        if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
            ec == http::error::end_of_stream || ec == http::error::partial_message)
          break;
        auto out = to_message(invalid_request(), 11, false);
        co_await http::async_write(stream, out, tuple_await);
        log(peer, "-", "-", 400, std::chrono::steady_clock::now() - started);
        break;
      }
      auto& msg = parser.get();
      Request request = to_request(msg);
      Response response = backend.handle(request);
      const bool keep = msg.keep_alive();
      auto out = to_message(response, msg.version(), keep);
      auto [wec, wn] = co_await http::async_write(stream, out, tuple_await);
      log(peer, request.method, request.path, response.status, std::chrono::steady_clock::now() - started);
      if (wec || !keep) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
  asio::co_spawn(*i.ioc, i.accept_loop(), asio::detached);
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
