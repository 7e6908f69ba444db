// service::State: the shared HTTP client, the one store connection behind its
// mutex, and the operation lock that serialises account-level work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "core/store.hpp"

namespace tandrel::service {

// The workspace snapshot text last read and the store revision it was read
// at: the windows that reload after one change share one read. Guarded by the
// store mutex. `filled` counts the fills, so a late drop spares a newer text.
struct SnapshotCache {
  std::optional<StoreRevision> revision;
  std::vector<std::uint8_t> text;
  std::uint64_t filled = 0;
};

class State {
 public:
  State(std::shared_ptr<HttpClient> http, Db db) : http_(std::move(http)), store_(std::move(db)) {}
  ~State() {
    if (janitor_.joinable()) {
      janitor_.request_stop();
      janitor_.join();
    }
  }
  HttpClient& http() { return *http_; }
  StoreMutex& store() { return store_; }
  AsyncMutex& op_lock() { return op_lock_; }
  SnapshotCache& snapshot_cache() { return snapshot_cache_; }

  // How long a snapshot text stays shared after it was read. The windows that
  // reload after one change ask together; past that the text (megabytes for a
  // large workspace) would only sit in memory until the next whole read.
  std::chrono::milliseconds snapshot_hold() const { return snapshot_hold_; }
  void set_snapshot_hold(std::chrono::milliseconds hold) { snapshot_hold_ = hold; }

  // Called under the store mutex after fill number `filled`: that text is
  // dropped once the hold has passed, unless a newer one replaced it.
  void forget_snapshot_later(std::uint64_t filled) {
    {
      std::lock_guard lock(janitor_mutex_);
      forget_at_ = std::chrono::steady_clock::now() + snapshot_hold_;
      forget_filled_ = filled;
    }
    janitor_wake_.notify_one();
    if (!janitor_.joinable()) janitor_ = std::jthread([this](std::stop_token stop) { forget_snapshots(stop); });
  }

 private:
  void forget_snapshots(std::stop_token stop) {
    std::unique_lock lock(janitor_mutex_);
    while (!stop.stop_requested()) {
      if (!forget_filled_) {
        janitor_wake_.wait(lock, stop, [this] { return forget_filled_.has_value(); });
        continue;
      }
      auto at = forget_at_;
      if (janitor_wake_.wait_until(lock, stop, at, [this, at] { return forget_at_ != at; })) continue;
      if (stop.stop_requested()) break;
      std::uint64_t filled = *forget_filled_;
      forget_filled_.reset();
      lock.unlock();
      // The store mutex is never taken while holding the janitor's.
      if (auto db = lock_db(store_)) {
        if (snapshot_cache_.filled == filled) {
          snapshot_cache_.revision.reset();
          std::vector<std::uint8_t>().swap(snapshot_cache_.text);
        }
      }
      lock.lock();
    }
  }

  std::shared_ptr<HttpClient> http_;
  StoreMutex store_;
  AsyncMutex op_lock_;
  SnapshotCache snapshot_cache_;
  std::chrono::milliseconds snapshot_hold_{5000};
  std::mutex janitor_mutex_;
  std::condition_variable_any janitor_wake_;
  std::chrono::steady_clock::time_point forget_at_;
  std::optional<std::uint64_t> forget_filled_;
  std::jthread janitor_;
};

}  // namespace tandrel::service
