/*
 * Runs a TLS WebSocket server on a loopback port that plays the chat peer for tests and records
 * what clients send. An accept thread gives each connection its own thread, which performs the
 * handshakes and then reads frames in a loop. The lwp member of a JSON text frame selects a queued
 * script, a handler or a default answer, and the resulting steps are carried out in order. One
 * mutex guards the recordings, scripts and open descriptors, and one condition variable announces
 * changes and shutdown. Scripts must be in place before the client sends the frame they answer.
 */
#include "fakes/chat_gateway.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fakes/test_ca.hpp"
#include "platform/runtime.hpp"

namespace tandrel::fakes {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Parsing without exceptions yields a discarded value on bad input, which is turned into null, so
// callers see null both for malformed text and for frames that are not text.
json ChatFrame::parsed() const {
  if (kind != "text") return nullptr;
  json v = json::parse(data, nullptr, false);
  return v.is_discarded() ? json() : v;
}

ChatOut ChatOut::text(const json& value) { return {kText, value.dump(), {}}; }
// Sends the string as it stands, so a script can also deliver text that is not valid JSON.
ChatOut ChatOut::raw(std::string text) { return {kText, std::move(text), {}}; }
ChatOut ChatOut::binary(std::string bytes) { return {kBinary, std::move(bytes), {}}; }
ChatOut ChatOut::ping(std::string payload) { return {kPing, std::move(payload), {}}; }
ChatOut ChatOut::close() { return {kClose, {}, {}}; }
ChatOut ChatOut::close_then_hang_up() { return {kCloseHangUp, {}, {}}; }
ChatOut ChatOut::drop() { return {kDrop, {}, {}}; }
ChatOut ChatOut::pause(std::chrono::milliseconds d) { return {kWait, {}, d}; }

// Echoes the request's mid so the client can match the answer to its call; mid is null when the
// request has none. A null body is left out of the answer altogether.
ChatOut FakeChatGateway::reply(const json& request, const json& code, const json& body) {
  // Each level is checked before it is indexed, because operator[] on a const json requires the
  // key to exist.
  json mid = request.is_object() && request.contains("headers") && request["headers"].is_object() &&
                     request["headers"].contains("mid")
                 ? request["headers"]["mid"]
                 : json();
  json out = {{"code", code}, {"headers", {{"mid", mid}}}};
  if (!body.is_null()) out["body"] = body;
  return ChatOut::text(out);
}

// Lists come back empty with hasMore false, so a client that pages on that flag stops after one
// request. An lwp not named here gets a bare 200.
ChatScript FakeChatGateway::default_answer(const json& request) {
  const std::string lwp = request.is_object() ? request.value("lwp", "") : "";
  if (lwp == "/r/Conversation/listNewestPagination" || lwp == "/r/Conversation/listTop") {
    return {reply(request, 200, {{"userConvs", json::array()}, {"hasMore", false}})};
  }
  if (lwp == "/r/MessageManager/listUserMessages") {
    return {reply(request, 200, {{"userMessageModels", json::array()}, {"hasMore", false}})};
  }
  if (lwp == "/r/MessageSend/sendByReceiverScope") {
    // Shared by all gateways and connection threads in the process, so message ids do not repeat:
    // m-sent-1, then m-sent-2.
    static std::atomic<int> next{1};
    json uuid;
    const json& body = request.contains("body") ? request["body"] : json();
    if (body.is_array() && !body.empty() && body[0].is_object()) uuid = body[0].value("uuid", json());
    return {reply(request, 200,
                  {{"messageId", "m-sent-" + std::to_string(next++)}, {"uuid", uuid}, {"createAt", 1700000000000}})};
  }
  return {reply(request, 200)};
}

struct FakeChatGateway::Impl {
  // Never run: accepts, reads and writes are blocking calls on the threads below.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ssl::context ctx{ssl::context::tls_server};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ChatFrame> frames;
  std::vector<ChatUpgrade> upgrades;
  // Scripts are used once, in the order pushed, while a handler stays until it is replaced.
  std::map<std::string, std::deque<ChatScript>> queued;
  std::map<std::string, Handler> handlers;
  // Descriptors the destructor shuts down to wake threads blocked on them.
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;
  std::size_t connections = 0;
  bool stall = false;
  bool stopping = false;

  void record(std::size_t conn, std::string kind, std::string data) {
    std::lock_guard g(mutex);
    frames.push_back({conn, std::move(kind), std::move(data)});
    changed.notify_all();
  }

  // Returns true once the full time has passed and false if the gateway is stopping. The predicate
  // keeps notifications from recorded frames from ending the wait early.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock g(mutex);
    return !changed.wait_for(g, d, [this] { return stopping; });
  }

  // A queued script wins over a handler, and a handler over the default. With two scripts pushed
  // for one lwp, the third such frame goes to the handler or default.
  ChatScript script_for(const json& frame) {
    const std::string lwp = frame.is_object() && frame.contains("lwp") && frame["lwp"].is_string()
                                ? frame["lwp"].get<std::string>()
                                : std::string();
    // Copied under the lock but called after its release, so a handler may itself call push or
    // frames without deadlocking on the mutex.
    Handler handler;
    {
      std::lock_guard g(mutex);
      auto q = queued.find(lwp);
      if (q != queued.end() && !q->second.empty()) {
        ChatScript s = std::move(q->second.front());
        q->second.pop_front();
        return s;
      }
      auto h = handlers.find(lwp);
      if (h != handlers.end()) handler = h->second;
    }
    if (handler) return handler(frame);
    if (lwp.empty()) return {};  // acknowledgements and other frames get no answer
    return default_answer(frame);
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard g(mutex);
      // Checked before the error, since the destructor sets the flag and then shuts the acceptor
      // down, which makes accept fail; testing the error first would loop on.
      if (stopping) return;
      if (ec) continue;
      const std::size_t index = ++connections;
      // Registered under the same lock as the stopping check, so the destructor either finds this
      // descriptor or the connection is never served.
      open_fds.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket), index]() mutable { serve(std::move(s), index); });
      changed.notify_all();
    }
  }

  void serve(tcp::socket socket, std::size_t index) {
    const int fd = socket.native_handle();
    {
      bool stalled;
      {
        std::lock_guard g(mutex);
        stalled = stall;
      }
      // The client has a TCP connection but its TLS handshake gets no answer until the gateway
      // stops. The flag is read once, so clearing it later does not release a waiting connection.
      if (stalled) {
        std::unique_lock g(mutex);
        changed.wait(g, [this] { return stopping; });
        g.unlock();
        std::lock_guard g2(mutex);
        open_fds.erase(fd);
        return;
      }
    }
    run(std::move(socket), index);
  }

  void run(tcp::socket socket, std::size_t index) {
    boost::system::error_code ec;
    const int fd = socket.native_handle();
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
    // Forget the descriptor before the stream closes it, so a reused number stays tracked.
    struct Forget {
      Impl* impl;
      int fd;
      ~Forget() {
        std::lock_guard g(impl->mutex);
        impl->open_fds.erase(fd);
      }
    } forget{this, fd};
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The upgrade request is read by hand so its target and headers can be stored before accept
    // answers; a client whose upgrade succeeded is thus already recorded.
    beast::http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    {
      ChatUpgrade up{index, std::string(request.target()), {}};
      for (const auto& field : request) up.headers.emplace_back(field.name_string(), field.value());
      std::lock_guard g(mutex);
      upgrades.push_back(std::move(up));
    }
    ws.accept(request, ec);
    if (ec) return;
    // Beast calls this from within a read on this same thread, so control frames are recorded
    // without ending the read loop.
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      const char* name = kind == websocket::frame_type::ping ? "ping" : kind == websocket::frame_type::pong ? "pong" : "close";
      record(index, name, std::string(payload));
    });
    for (;;) {
      // Reads append to the buffer, so without this the next message would begin with the previous
      // one.
      buffer.consume(buffer.size());
      ws.read(buffer, ec);
      if (ec) return;
      std::string data = beast::buffers_to_string(buffer.data());
      const bool text = ws.got_text();
      // Recorded before any answer goes out, so a test that has seen the answer also finds the
      // request.
      record(index, text ? "text" : "binary", data);
      if (!text) continue;
      json frame = json::parse(data, nullptr, false);
      if (frame.is_discarded()) continue;
      for (const ChatOut& out : script_for(frame)) {
        switch (out.kind) {
          case ChatOut::kText:
          case ChatOut::kBinary:
            ws.text(out.kind == ChatOut::kText);
            ws.write(asio::buffer(out.data), ec);
            break;
          case ChatOut::kPing:
            // The payload stops at its first zero byte, and the protocol limits it to 125 bytes.
            ws.ping(websocket::ping_data(out.data.c_str()), ec);
            break;
          case ChatOut::kClose:
            // Performs the closing handshake, and the remaining steps of the script are dropped.
            ws.close(websocket::close_code::normal, ec);
            return;
          case ChatOut::kCloseHangUp: {
            // Written below the WebSocket layer: an unmasked close frame, code 1000.
            static const unsigned char frame[] = {0x88, 0x02, 0x03, 0xE8};
            // Goes through the TLS stream directly, so the WebSocket object does not know a close
            // was sent.
            asio::write(ws.next_layer(), asio::buffer(frame), ec);
            if (ec) return;
            unsigned char answer[64];
            ws.next_layer().read_some(asio::buffer(answer), ec);  // the peer's close frame
            // The two next_layer calls reach past TLS to the TCP socket, so the connection ends
            // without a TLS closing alert.
            ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ec);
            ws.next_layer().next_layer().close(ec);
            return;
          }
          case ChatOut::kDrop:
            // Ends the TCP connection with neither a close frame nor a TLS closing alert, as a
            // lost connection would look.
            ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ec);
            ws.next_layer().next_layer().close(ec);
            return;
          case ChatOut::kWait:
            if (!sleep(out.wait)) return;
            break;
        }
        if (ec) return;
      }
    }
  }
};

// The certificate is issued for the chat host name, so it matches although the client really
// connects to loopback. The accept thread starts last because it uses the TLS context and the
// listening acceptor.
FakeChatGateway::FakeChatGateway(Settings base) : impl_(std::make_unique<Impl>()), settings_(std::move(base)) {
  KeyPair pair = TestCa::shared().issue({settings_.chat_host});
  impl_->ctx.use_certificate_chain(asio::buffer(pair.cert_pem));
  impl_->ctx.use_private_key(asio::buffer(pair.key_pem), ssl::context::pem);
  // Port 0 lets the system pick a free port. It is read back after binding, and the resolve entry
  // sends the chat host's port 443 there.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  settings_.ca_file = TestCa::shared().ca_file();
  settings_.resolve[settings_.chat_host + ":443"] = "127.0.0.1:" + std::to_string(port_);
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// Sets the flag, wakes blocked threads, then joins them. The lock is released before joining
// because those threads need it to finish.
FakeChatGateway::~FakeChatGateway() {
  {
    std::lock_guard g(impl_->mutex);
    impl_->stopping = true;
    // Shutdown wakes a blocked read but leaves the descriptor open, since the connection's thread
    // still owns it.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  // Joined first because this thread appends to threads, which must not grow during the loop
  // below.
  impl_->accept_thread.join();
  for (auto& t : impl_->threads) t.join();
}

json FakeChatGateway::harness_settings() const {
  json resolve = json::object();
  for (const auto& [from, to] : settings_.resolve) resolve[from] = to;
  return {{"caFile", settings_.ca_file}, {"resolve", resolve}};
}

void FakeChatGateway::push(const std::string& lwp, ChatScript script) {
  std::lock_guard g(impl_->mutex);
  impl_->queued[lwp].push_back(std::move(script));
}

void FakeChatGateway::on(const std::string& lwp, Handler handler) {
  std::lock_guard g(impl_->mutex);
  impl_->handlers[lwp] = std::move(handler);
}

void FakeChatGateway::set_stall_handshake(bool stall) {
  std::lock_guard g(impl_->mutex);
  impl_->stall = stall;
}

std::vector<ChatFrame> FakeChatGateway::frames() const {
  std::lock_guard g(impl_->mutex);
  return impl_->frames;
}

// Keeps arrival order across connections. Frames that are not JSON objects are skipped.
std::vector<json> FakeChatGateway::requests(const std::string& lwp) const {
  std::vector<json> out;
  for (const ChatFrame& f : frames()) {
    json v = f.parsed();
    if (v.is_object() && v.value("lwp", "") == lwp) out.push_back(std::move(v));
  }
  return out;
}

std::vector<ChatUpgrade> FakeChatGateway::upgrades() const {
  std::lock_guard g(impl_->mutex);
  return impl_->upgrades;
}

// Counts accepted TCP connections, including stalled ones and those whose handshake failed, and
// never goes down.
std::size_t FakeChatGateway::connection_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->connections;
}

// Calls ready without holding the mutex, so it may use frames or upgrades. The 20 ms limit on each
// wait covers changes that come without a notification or just before the wait begins. ready runs
// at least once, even with a zero timeout.
bool FakeChatGateway::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock g(impl_->mutex);
    impl_->changed.wait_for(g, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tandrel::fakes
