// service::State: the shared HTTP client, the one store connection behind its
// mutex, and the operation lock that serialises account-level work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "core/store.hpp"

namespace tandrel::service {

// The workspace snapshot text last read and the store revision it was read
// at: the windows that reload after one change share one read. Guarded by the
// store mutex.
struct SnapshotCache {
  std::optional<StoreRevision> revision;
  std::vector<std::uint8_t> text;
};

class State {
 public:
  State(std::shared_ptr<HttpClient> http, Db db) : http_(std::move(http)), store_(std::move(db)) {}
  HttpClient& http() { return *http_; }
  StoreMutex& store() { return store_; }
  AsyncMutex& op_lock() { return op_lock_; }
  SnapshotCache& snapshot_cache() { return snapshot_cache_; }

 private:
  std::shared_ptr<HttpClient> http_;
  StoreMutex store_;
  AsyncMutex op_lock_;
  SnapshotCache snapshot_cache_;
};

}  // namespace tandrel::service
