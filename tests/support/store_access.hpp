// Direct store access for seeding and inspecting a test's workspace; any
// store failure throws, so a broken fixture cannot pass silently.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/store.hpp"

namespace tandrel {

// A test environment derives from this and names its store.
class StoreAccess {
 public:
  virtual ~StoreAccess() = default;
  virtual StoreMutex& store_mutex() = 0;

  template <class F>
  auto with_db(F fn) {
    auto guard = lock_db(store_mutex());
    if (!guard) throw std::runtime_error(guard.error());
    return fn(guard->db());
  }
  void put(std::string_view kind, std::string_view account, std::string_view id, const json& body) {
    with_db([&](Db& db) {
      auto st = put_record(db, kind, account, id, body);
      if (!st) throw std::runtime_error(st.error());
      return 0;
    });
  }
  std::optional<json> find(std::string_view kind, std::string_view account, std::string_view id) {
    return with_db([&](Db& db) {
      auto r = find_record(db, kind, account, id);
      if (!r) throw std::runtime_error(r.error());
      return *r;
    });
  }
};

}  // namespace tandrel
