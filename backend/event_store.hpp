// Usage events as the backend keeps them: one row per user and event id, so a
// batch sent again stores nothing twice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database.hpp"

namespace tandrel::backend {

class EventStore {
 public:
  virtual ~EventStore() = default;
  // Stores each event (an object with a string `id`) unless that id is
  // already stored for the user; all or nothing.
  virtual Status add(const std::string& user, const std::vector<json>& events, std::int64_t now) = 0;
  virtual Result<std::int64_t> count(const std::string& user) = 0;
};

std::unique_ptr<EventStore> sqlite_event_store(Database& db);

}  // namespace tandrel::backend
