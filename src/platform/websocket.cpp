/*
 * Runs WebSocket messages over TLS on Boost.Beast coroutines. Opening goes through address check,
 * name lookup, TCP, TLS and upgrade, and stops at the first step that fails with a single
 * WsFailure. open, read, write_text and close hop onto the connection's strand and do their work
 * in an _on_strand twin, so the closed flags and the read buffer need no lock. Before a socket
 * operation, Impl::arm hands the current deadline to the socket's timer.
 */
#include "websocket.hpp"

#include <openssl/ssl.h>

#include <array>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "crypto.hpp"
#include "url.hpp"

namespace tandrel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The deadline is tested before the kind of error, so whatever surfaces after it has passed counts
// as kTimeout, even a close.
WsFailure classify(const error_code& ec, WebSocket::Clock::time_point deadline) {
  if (ec == beast::error::timeout || WebSocket::Clock::now() >= deadline) return WsFailure::kTimeout;
  if (ec == websocket::error::closed) return WsFailure::kClosed;
  return WsFailure::kBroken;
}

// host and port name the peer in SNI, the certificate check and the Host header; the connect_ pair
// is where TCP goes. They differ only through an entry in WsOptions::resolve.
struct Target {
  std::string host;
  std::string port;
  std::string path;
  std::string connect_host;
  std::string connect_port;
};

// Refuses an address with a user name, password or fragment as well as one that is not wss. A path
// /a with the query b=1 becomes "/a?b=1".
std::optional<Target> parse_target(const std::string& url, const WsOptions& options) {
  auto u = url::parse(url);
  if (!u || u->scheme != "wss" || !u->host || u->host->empty()) return std::nullopt;
  if (!u->username.empty() || !u->password.empty() || u->fragment) return std::nullopt;
  Target t;
  t.host = *u->host;
  t.port = std::to_string(u->port.value_or(443));
  t.path = u->path;
  if (u->query) t.path += "?" + *u->query;
  t.connect_host = t.host;
  t.connect_port = t.port;
  // Test routing like curl's --connect-to: the name stays for SNI and Host.
  auto it = options.resolve.find(t.host + ":" + t.port);
  if (it != options.resolve.end()) {
    // Only the last colon separates the port, so an IPv6 address keeps its own colons in
    // connect_host.
    auto colon = it->second.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    t.connect_host = it->second.substr(0, colon);
    t.connect_port = it->second.substr(colon + 1);
  }
  return t;
}

// One client context per trust file: loading a trust store costs far more
// than a handshake, so it is done once and shared (a context is thread-safe
// once set up).
std::shared_ptr<ssl::context> client_context(const std::string& ca_file) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  std::lock_guard g(mutex);
  // A new trust file gets an empty slot here. The lock is held while loading, so a second caller
  // waits and then shares the context.
  auto& slot = contexts[ca_file];
  if (slot) return slot;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  if (ec) return nullptr;  // not kept: a file that appears later is read then
  slot = ctx;
  return slot;
}

}  // namespace

// ctx stands before ws because ws is built from *ctx and members are initialised in declaration
// order. Once closed is true, nothing sets it back.
struct WebSocket::Impl {
  asio::any_io_executor strand;
  std::shared_ptr<ssl::context> ctx;
  websocket::stream<ssl::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  Clock::time_point deadline = Clock::time_point::max();
  bool closed = false;
  bool close_frame = false;  // the peer sent one: whatever ends the transport after it, this is a close

  // `ex` is a strand: every operation, completion and timer of this
  // connection runs on it, whichever worker thread the caller runs on.
  Impl(asio::any_io_executor ex, std::shared_ptr<ssl::context> c) : strand(ex), ctx(std::move(c)), ws(ex, *ctx) {}

  // Arms the socket's timer for the next operation; false when already late.
  bool arm() {
    if (deadline == Clock::time_point::max()) {
      beast::get_lowest_layer(ws).expires_never();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    beast::get_lowest_layer(ws).expires_at(deadline);
    return true;
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
WebSocket::~WebSocket() = default;

Task<std::variant<std::unique_ptr<WebSocket>, WsFailure>> WebSocket::open(std::string url, std::string origin,
                                                                          WsOptions options,
                                                                          Clock::time_point deadline) {
  // The whole opening runs on the new strand, so Impl is bound to it from the start.
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, open_on_strand(std::move(url), std::move(origin), std::move(options), deadline),
                                    asio::use_awaitable);
}

Task<std::variant<std::unique_ptr<WebSocket>, WsFailure>> WebSocket::open_on_strand(std::string url, std::string origin,
                                                                                    WsOptions options,
                                                                                    Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto target = parse_target(url, options);
  if (!target) co_return WsFailure::kConfig;
  auto ex = co_await asio::this_coro::executor;

  auto ctx = client_context(options.ca_file);
  if (!ctx) co_return WsFailure::kConnect;
  auto impl = std::make_unique<Impl>(ex, std::move(ctx));
  impl->deadline = deadline;
  auto& ws = impl->ws;

  tcp::resolver resolver(ex);
  // The resolver has no deadline of its own, so it races a timer. kTuple returns errors instead of
  // throwing them, so a failed lookup ends the race too: index 0 is the resolver, index 1 the
  // timer.
  asio::steady_timer timer(ex, deadline);
  auto resolved = co_await (resolver.async_resolve(target->connect_host, target->connect_port, kTuple) ||
                            timer.async_wait(kTuple));
  if (resolved.index() == 1) co_return WsFailure::kTimeout;
  auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_ec) co_return Clock::now() >= deadline ? WsFailure::kTimeout : WsFailure::kConnect;

  // Until the upgrade is complete, a closed or broken transport just means there is no connection:
  // all but a timeout becomes kConnect.
  auto step_failure = [&](const error_code& ec) {
    return classify(ec, deadline) == WsFailure::kTimeout ? WsFailure::kTimeout : WsFailure::kConnect;
  };
  if (!impl->arm()) co_return WsFailure::kTimeout;
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  if (connect_ec) co_return step_failure(connect_ec);

  // Both settings must precede the TLS handshake. They use target->host even when TCP went
  // elsewhere, so the certificate has to match the name in the address.
  SSL* native = ws.next_layer().native_handle();
  if (!SSL_set_tlsext_host_name(native, target->host.c_str())) co_return WsFailure::kConnect;
  ws.next_layer().set_verify_callback(ssl::host_name_verification(target->host));
  if (!impl->arm()) co_return WsFailure::kTimeout;
  auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (tls_ec) co_return step_failure(tls_ec);

  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set(beast::http::field::origin, origin);
  }));
  std::string host_header = target->port == "443" ? target->host : target->host + ":" + target->port;
  if (!impl->arm()) co_return WsFailure::kTimeout;
  auto [ws_ec] = co_await ws.async_handshake(host_header, target->path, kTuple);
  if (ws_ec) co_return step_failure(ws_ec);

  // The raw pointer stays good: moving the unique_ptr leaves the Impl in place, and the Impl owns
  // the stream that holds the callback.
  Impl* seen = impl.get();
  ws.control_callback([seen](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) seen->close_frame = true;
  });
  // Ends the opening deadline. Without re-arming, the socket's timer would still carry it into the
  // first idle read.
  impl->deadline = Clock::time_point::max();
  impl->arm();
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::set_deadline(Clock::time_point deadline) { impl_->deadline = deadline; }

Task<std::optional<WsFailure>> WebSocket::write_text(std::string data) {
  co_return co_await asio::co_spawn(impl_->strand, write_on_strand(std::move(data)), asio::use_awaitable);
}

// data lives in this coroutine's frame because async_write reads it through asio::buffer until it
// completes.
Task<std::optional<WsFailure>> WebSocket::write_on_strand(std::string data) {
  if (impl_->closed) co_return WsFailure::kClosed;
  if (!impl_->arm()) co_return WsFailure::kTimeout;
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data), kTuple);
  if (!ec) co_return std::nullopt;
  auto f = classify(ec, impl_->deadline);
  if (f == WsFailure::kClosed) impl_->closed = true;
  co_return f;
}

Task<std::variant<WsMessage, WsFailure>> WebSocket::read() {
  co_return co_await asio::co_spawn(impl_->strand, read_on_strand(), asio::use_awaitable);
}

// Once the peer's close frame has been seen, a failed read is kClosed even after the deadline;
// classify alone would say kTimeout.
Task<std::variant<WsMessage, WsFailure>> WebSocket::read_on_strand() {
  if (impl_->closed) co_return WsFailure::kClosed;
  if (!impl_->arm()) co_return WsFailure::kTimeout;
  auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, kTuple);
  if (ec) {
    // A close frame arrived: the peer hanging up without a TLS close_notify
    // during the close handshake does not make it a broken channel.
    auto f = impl_->close_frame ? WsFailure::kClosed : classify(ec, impl_->deadline);
    if (f == WsFailure::kClosed) impl_->closed = true;
    co_return f;
  }
  WsMessage m{impl_->ws.got_text(), beast::buffers_to_string(impl_->buffer.data())};
  // Without this the next message would be appended to this one and both returned together.
  impl_->buffer.consume(impl_->buffer.size());
  co_return m;
}

Task<void> WebSocket::close() { co_await asio::co_spawn(impl_->strand, close_on_strand(), asio::use_awaitable); }

Task<void> WebSocket::close_on_strand() {
  // A masked close frame with an empty payload, written below the WebSocket
  // layer so nothing waits for the peer's answering close frame.
  std::string mask = crypto::random_bytes(4);
  // 0x88 is a final frame with the close opcode, 0x80 the mask bit with length 0. A client frame
  // carries its four mask bytes even without payload, hence 2 + 4 = 6.
  std::array<unsigned char, 6> frame = {0x88, 0x80, static_cast<unsigned char>(mask[0]),
                                        static_cast<unsigned char>(mask[1]), static_cast<unsigned char>(mask[2]),
                                        static_cast<unsigned char>(mask[3])};
  // Replaces the caller's deadline, so one that has already passed does not stop the close frame,
  // and a stuck peer delays this by about five seconds at most.
  impl_->deadline = Clock::now() + std::chrono::seconds(5);
  if (!impl_->arm()) co_return;
  auto [ec, n] = co_await asio::async_write(impl_->ws.next_layer(), asio::buffer(frame), kTuple);
  (void)ec;
  // Set even when the write failed, so later reads and writes return kClosed.
  impl_->closed = true;
}

}  // namespace tandrel
