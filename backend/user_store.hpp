// The shared user table: one JSON profile per user id. Every route family
// that needs the user reads it through this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database.hpp"

namespace tandrel::backend {

class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual Result<std::optional<json>> find(const std::string& user_id) = 0;
  // The stored user, created with a fresh profile on first sign-in.
  virtual Result<json> ensure(const std::string& user_id, std::int64_t now) = 0;
  // Replaces the given top-level keys (never `id`) and answers the new user.
  virtual Result<json> update(const std::string& user_id, const json& changes, std::int64_t now) = 0;
  // update() only while each member of `expected` equals the stored one (a
  // missing one counts as null), checked in the same transaction. A mismatch
  // writes nothing and answers the stored user in `conflict`.
  struct Guarded {
    json user;
    bool conflict = false;
  };
  virtual Result<Guarded> update_if(const std::string& user_id, const json& expected, const json& changes,
                                    std::int64_t now) = 0;
};

std::unique_ptr<UserStore> sqlite_user_store(Database& db);

// The profile a new user starts with.
json new_user_profile(const std::string& user_id, std::int64_t now);

}  // namespace tandrel::backend
