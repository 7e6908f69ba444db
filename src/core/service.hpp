// service::State: the shared HTTP client, the one store connection behind its
// mutex, and the operation lock that serialises account-level work.
#pragma once

#include <memory>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "core/store.hpp"

namespace tandrel::service {

class State {
 public:
  State(std::shared_ptr<HttpClient> http, Db db) : http_(std::move(http)), store_(std::move(db)) {}
  HttpClient& http() { return *http_; }
  StoreMutex& store() { return store_; }
  AsyncMutex& op_lock() { return op_lock_; }

 private:
  std::shared_ptr<HttpClient> http_;
  StoreMutex store_;
  AsyncMutex op_lock_;
};

}  // namespace tandrel::service
