// The app-account session kept in the store, its validity rules and the
// start-up binding of the workspace to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/action.hpp"
#include "platform/runtime.hpp"
#include "core/store.hpp"

namespace tandrel::product_auth {

struct ProductSession {
  std::string token;
  std::string user_id;
  json profile = json::object();
  std::int64_t expires_at = 0;
};

// A pending sign-in attempt as the backend opened it; the proof never leaves
// the back end.
struct Attempt {
  std::string id;
  std::string proof;
  std::string authorization_url;
  std::int64_t expires_at = 0;
};

// The sign-in state of the app-account actions; the whole action holds `lock`.
class Auth {
 public:
  AsyncMutex& lock() { return lock_; }
  // The pending sign-in attempt; none at start.
  std::optional<Attempt> attempt;
  std::int64_t last_poll_ms = 0;
  std::int64_t last_verified_ms = 0;

 private:
  AsyncMutex lock_;
};

// 46 bytes: "pl_" and 43 of A-Z a-z 0-9 _ -.
bool valid_session_token(std::string_view token);
// An integer later than now and at most 60 days ahead.
bool valid_session_expiry(std::optional<std::int64_t> expires_at);
// No session: false; now >= expiry or a malformed token: true.
bool session_expired(const std::optional<ProductSession>& session);

// Caller holds the store lock. Creates both tables on first use.
Result<std::optional<ProductSession>> load_product_session(Db& db);
// Caller holds the store lock. The token is written protected.
Status save_product_session(Db& db, const ProductSession& session);
// Switches to the signed-out workspace, then deletes the session row.
Status clear_product_session(StoreMutex& store);
// The stored session while its token is well formed, it has not expired and
// the workspace belongs to its user; none otherwise.
Result<std::optional<ProductSession>> current_session(StoreMutex& store);

// {connected: true, user: profile with id, session: {expiresAt}}.
json session_status_json(const ProductSession& session);
std::optional<json> optional_session_status(const std::optional<ProductSession>& session);

// Start-up: binds the workspace to a usable stored session, else returns it to
// the signed-out owner (when one was ever recorded) and drops the session row.
Status bind_workspace_to_session(Db& db);

}  // namespace tandrel::product_auth
