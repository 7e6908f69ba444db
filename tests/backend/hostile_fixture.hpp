// The real server in-process for the tests of hostile clients: its options
// set by the test, its log kept, sessions made straight in the store, and
// plain sockets that stop reading.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "backend/server.hpp"
#include "backend_fixture.hpp"
#include "platform/crypto.hpp"
#include "raw_http.hpp"
#include "support/hung_wait.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {

inline bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kHungWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real server in-process with the options a test sets, its log kept.
class Hostile : public ::testing::Test {
 protected:
  // `prepare`: what the test adds to the backend before the server runs.
  void start(backend::ServerOptions options = {}, const std::function<void(backend::Backend&)>& prepare = {}) {
    backend::BackendOptions b;
    // A test may run several servers in turn, each on fresh data.
    b.data_dir = dir_ / ("backend-" + std::to_string(++starts_));
    auto opened = backend::Backend::open(std::move(b));
    ASSERT_TRUE(opened) << opened.error();
    backend_ = std::move(*opened);
    if (prepare) prepare(*backend_);
    options.port = 0;
    options.threads = 2;
    options.log = [this](const std::string& line) {
      std::lock_guard g(log_mutex_);
      log_.push_back(line);
    };
    server_ = std::make_unique<backend::Server>(*backend_, std::move(options));
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  // Ends the server, for a test that starts another.
  void end_server() {
    server_->stop();
    server_.reset();
    backend_.reset();
    std::lock_guard g(log_mutex_);
    log_.clear();
  }

  std::uint16_t port() const { return server_->port(); }
  backend::ServerStats stats() const { return server_->stats(); }

  // A session made in the store itself: no sign-in connection stays open.
  std::string session(const std::string& user) {
    auto& ctx = backend_->context();
    const auto now = ctx.now();
    const std::string attempt = backend::random_token_chars();
    const std::string token = backend::new_session_token();
    EXPECT_TRUE(ctx.users().ensure(user, now));
    EXPECT_TRUE(ctx.auth().add_attempt({attempt, crypto::sha256_hex("proof"), now + 300'000, std::nullopt}, now));
    EXPECT_TRUE(*ctx.auth().approve_attempt(attempt, user, now));
    EXPECT_TRUE(*ctx.auth().consume_into_session(attempt, {crypto::sha256_hex(token), user, now + 3'600'000}, now));
    return token;
  }

  // The status of GET /v1/me on a fresh connection.
  int fresh_me(const std::string& token) {
    RawConnection c(port());
    c.send("GET /v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    return c.status();
  }

  // The status of a small POST /v1/events on a fresh connection.
  int fresh_events(const std::string& token) {
    const std::string events = json{{"events", {usage_event("e-1")}}}.dump();
    RawConnection c(port());
    c.send("POST /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(events.size()) + "\r\n\r\n" + events);
    return c.status();
  }

  // `n` synced records of about `each` bytes for the user, straight into the
  // store: its pull answer is about n * each bytes.
  void store_records(const std::string& user, int n, std::size_t each) {
    auto& ctx = backend_->context();
    for (int i = 0; i < n; ++i) {
      const std::string id = "r" + std::to_string(i);
      const json data = {{"id", id}, {"accountId", "live-1"}, {"name", "规则"}, {"note", std::string(each, 'x')}};
      auto written = ctx.sync().write(user, {"rules", "live-1", id}, 0, data);
      ASSERT_TRUE(written) << written.error();
    }
  }

  std::vector<std::string> log_lines() {
    std::lock_guard g(log_mutex_);
    return {log_.begin(), log_.end()};
  }

  // Whether a log line holds every one of `parts`, waiting for it a while.
  bool logged(const std::vector<std::string>& parts) {
    return eventually([&] {
      std::lock_guard g(log_mutex_);
      for (const auto& line : log_) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }

  TempDir dir_;
  int starts_ = 0;
  std::unique_ptr<backend::Backend> backend_;
  std::unique_ptr<backend::Server> server_;
  std::mutex log_mutex_;
  std::deque<std::string> log_;
};

// A route (`method` /v1/test/held, signed in) whose handler holds its worker
// until the test opens the gate, then answers `answer`.
struct HeldGate {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  static void add_route(backend::Backend& b, const std::shared_ptr<HeldGate>& gate, const std::string& method,
                        json answer) {
    b.router().add(
        method, "/v1/test/held",
        [gate, answer](const backend::Request&) {
          std::unique_lock l(gate->m);
          ++gate->entered;
          gate->cv.notify_all();
          gate->cv.wait_for(l, kHungWait, [&] { return gate->open; });
          return backend::json_response(200, answer);
        },
        {.bearer = true});
  }
  bool wait_entered(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, kHungWait, [&] { return entered >= n; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

inline std::string with_token(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n" + headers + "\r\n";
}

// A read buffer holds a head and one 64 KiB piece of body at most: far below
// what the attacks below send.
constexpr std::size_t kReadBufferBound = 96 * 1024;

// A plain socket whose receive buffer is small, so an answer the test never
// reads stays with the server rather than in the kernel.
class StalledReader {
 public:
  explicit StalledReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~StalledReader() { ::close(fd_); }
  bool send(const std::string& bytes) {
    return ok_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Up to `n` bytes of the answer: how many, 0 when the server ended the
  // connection, -1 on a fault or the receive limit.
  ssize_t read_some(std::size_t n) {
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, std::min(n, sizeof buf), 0);
    if (got > 0 && first_.size() < 12) first_.append(buf, static_cast<std::size_t>(std::min<ssize_t>(got, 12)));
    if (got < 0 && errno == ECONNRESET) return 0;
    return got;
  }
  // The status of the answer, from its first bytes.
  int status() {
    while (first_.size() < 12)
      if (read_some(12 - first_.size()) <= 0) return 0;
    return std::atoi(first_.substr(9, 3).c_str());
  }
  // Reads what is left; whether the server ended the connection.
  bool closed_by_server() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string first_;
};

class SlowReaders : public Hostile {
 protected:
  // An operator's configuration of about 1 MB: one banner with a large picture.
  void save_large_banner() {
    const std::string op = session("op");
    auto& ctx = backend_->context();
    ASSERT_TRUE(ctx.users().update("op", json{{"operator", true}}, ctx.now()));
    const std::string picture =
        "data:image/png;base64," + crypto::base64_encode(std::string(700'000, '\x7f'));
    const json body = {{"banners", {{{"id", "big"}, {"title", "大图"}, {"imageData", picture}}}}, {"version", 0}};
    const std::string text = body.dump();
    RawConnection save(port());
    save.send(with_token("PUT", "/v1/admin/home-banner", op, "Content-Length: " + std::to_string(text.size()) + "\r\n") +
              text);
    ASSERT_EQ(save.status(), 200) << save.body();
    answer_size_ = text.size();
  }
  std::size_t answer_size_ = 0;
};

}  // namespace tandrel::testing
