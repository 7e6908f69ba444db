// The real tandrel-backend started in-process on an ephemeral loopback port
// over a fresh data folder. Tests of any route family use it; options (auto
// approval, a movable clock, short lifetimes) go in through `Options`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "backend/server.hpp"
#include "core/action.hpp"
#include "core/config.hpp"
#include "support/hung_wait.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {

class LocalBackend {
 public:
  struct Options {
    std::optional<std::string> auto_approve;
    std::string tenant_host = Settings{}.tenant_host;
    std::int64_t attempt_ttl_ms = 300'000;
    std::int64_t session_ttl_ms = 30LL * 24 * 3600 * 1000;
    std::int64_t max_open_attempts = 10'000;
    std::size_t threads = 2;
    std::size_t max_connections = backend::ServerOptions{}.max_connections;
    std::size_t body_budget = backend::ServerOptions{}.body_budget;
  };

  LocalBackend() : LocalBackend(Options{}) {}
  explicit LocalBackend(Options options) {
    backend::BackendOptions b;
    b.data_dir = dir_ / "backend";
    b.auto_approve = options.auto_approve;
    b.tenant_host = options.tenant_host;
    b.attempt_ttl_ms = options.attempt_ttl_ms;
    b.session_ttl_ms = options.session_ttl_ms;
    b.max_open_attempts = options.max_open_attempts;
    // Real time, apart from the program's test clock offset, plus this backend's own shift.
    b.clock = [this] {
      using namespace std::chrono;
      return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + shift_ms_.load();
    };
    auto opened = backend::Backend::open(std::move(b));
    if (!opened) throw std::runtime_error("LocalBackend: " + opened.error());
    backend_ = std::move(*opened);
    backend::ServerOptions s;
    s.port = 0;
    s.threads = options.threads;
    s.max_connections = options.max_connections;
    s.body_budget = options.body_budget;
    s.log = [this](const std::string& line) {
      std::lock_guard g(log_mutex_);
      log_.push_back(line);
    };
    server_ = std::make_unique<backend::Server>(*backend_, std::move(s));
    if (auto st = server_->start(); !st) throw std::runtime_error("LocalBackend: " + st.error());
  }
  ~LocalBackend() { server_->stop(); }
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  std::string base_url() const { return server_->base_url(); }
  std::uint16_t port() const { return server_->port(); }
  std::string data_dir() const { return dir_ / "backend"; }
  std::string db_path() const { return backend_->context().db().path(); }
  backend::Backend& backend() { return *backend_; }
  // Moves the backend's clock (only the backend's) forward.
  void advance_ms(std::int64_t ms) { shift_ms_ += ms; }
  std::vector<std::string> log_lines() const {
    std::lock_guard g(log_mutex_);
    return {log_.begin(), log_.end()};
  }
  // A request's line is written once its answer is sent, so a client may see
  // the answer first: waits until at least n lines are there.
  std::vector<std::string> wait_log_lines(std::size_t n, std::chrono::milliseconds limit = kHungWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto lines = log_lines();
      if (lines.size() >= n || std::chrono::steady_clock::now() >= until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  TempDir dir_;
  std::atomic<std::int64_t> shift_ms_{0};
  std::unique_ptr<backend::Backend> backend_;
  std::unique_ptr<backend::Server> server_;
  mutable std::mutex log_mutex_;
  // Grows without moving its lines: a server thread never waits on a copy.
  std::deque<std::string> log_;
};

}  // namespace tandrel::testing
