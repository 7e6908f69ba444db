// The maker's backend as one object: its options, its database, the stores of
// each route family and the router with every family registered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth_store.hpp"
#include "database.hpp"
#include "event_store.hpp"
#include "router.hpp"
#include "sync_store.hpp"
#include "user_store.hpp"

namespace tandrel::backend {

struct BackendOptions {
  std::string data_dir;
  // Signs in every attempt as this user on its first status poll (local trial).
  std::optional<std::string> auto_approve;
  // The identity service whose sign-in page an attempt opens.
  std::string tenant_host = "login.tandrel.example";
  std::int64_t attempt_ttl_ms = 300'000;
  std::int64_t session_ttl_ms = 30LL * 24 * 3600 * 1000;
  // Open sign-in attempts beyond this answer 429.
  std::int64_t max_open_attempts = 10'000;
  // Milliseconds since the epoch; tests move it.
  std::function<std::int64_t()> clock;
};

// A bearer session of a request, as every bearer route sees it.
struct BearerSession {
  std::string user_id;
  std::string token_hash;
  std::int64_t expires_at = 0;
};

// What a route family's handlers share. Families add their own store here.
class Context {
 public:
  explicit Context(BackendOptions options, std::unique_ptr<Database> db);
  const BackendOptions& options() const { return options_; }
  std::int64_t now() const;
  Database& db() { return *db_; }
  UserStore& users() { return *users_; }
  AuthStore& auth() { return *auth_; }
  SyncStore& sync() { return *sync_; }
  EventStore& events() { return *events_; }
  // The session of the "Authorization: Bearer" token; none for a missing,
  // malformed, unknown, revoked or expired token (the route answers 401).
  std::optional<BearerSession> bearer(const Request& request);

 private:
  BackendOptions options_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<UserStore> users_;
  std::unique_ptr<AuthStore> auth_;
  std::unique_ptr<SyncStore> sync_;
  std::unique_ptr<EventStore> events_;
};

// 401 with an empty body: the one answer for every bearer refusal.
Response unauthorized();

// Token, attempt id and proof: 43 characters of A-Z a-z 0-9 _ - from the
// system's random source.
std::string random_token_chars();
bool valid_token_chars(std::string_view text);
// "pl_" + 43 characters.
std::string new_session_token();
// A user id the stand-in accepts from its operator or the callback.
bool valid_user_id(std::string_view id);

class Backend {
 public:
  static Result<std::unique_ptr<Backend>> open(BackendOptions options);
  Context& context() { return *context_; }
  const Router& router() const { return router_; }
  // Routes may be added (a test's own) only before a server runs over it.
  Router& router() { return router_; }
  Response handle(Request& request) const { return router_.handle(request); }
  // What the head decides before any of the body is read: the route's
  // refusal (404, 405, or 401 without a valid session), else the most body
  // the route reads.
  struct Admission {
    std::optional<Response> refusal;
    std::size_t body_limit = 0;
    // The session's user on a route that needs one (whose share of the body
    // budget the body takes); empty on the others.
    std::string user;
  };
  Admission admit(Request& head) const;
  // Approves a pending attempt as the given user (the operator's command).
  Status approve(const std::string& attempt_id, const std::string& user_id);

 private:
  explicit Backend(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
  Router router_;
};

}  // namespace tandrel::backend
