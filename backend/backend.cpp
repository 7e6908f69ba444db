/*
 * Builds the server's context and routes from its options, and holds the token format and bearer
 * check that handlers share. Opening checks the options, opens the database, creates the stores on
 * it and then registers the routes against the finished context. A request head passes through
 * admission, which matches the route, looks up the session if the route demands one, and yields
 * either a refusal or a body limit. Operator approval skips the routes and goes straight to the
 * sign-in store.
 */
#include "backend.hpp"

#include <chrono>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

// Exactly 64 characters, so six bits index it without a gap; token_char must accept the same set.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 43 characters of 6 bits carry 258 bits.
constexpr std::size_t kTokenChars = 43;

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Context::Context(BackendOptions options, std::unique_ptr<Database> db)
    : options_(std::move(options)), db_(std::move(db)) {
  // The database must exist before the stores and outlive them: the sign-in store keeps a
  // reference to it. That store throws when its tables cannot be set up, which Backend::open turns
  // into a failure.
  users_ = sqlite_user_store(*db_);
  auth_ = sqlite_auth_store(*db_);
  sync_ = sqlite_sync_store(*db_);
  events_ = sqlite_event_store(*db_);
}

std::int64_t Context::now() const { if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count(); }

std::optional<BearerSession> Context::bearer(const Request& request) {
  auto header = request.header("authorization");
  if (!header) return std::nullopt;
  constexpr std::string_view kScheme = "bearer ";
  // The whole value is 7 + 3 + 43 = 53 characters; checking the size first keeps the substr calls
  // in range.
  std::string_view value(*header);
  // The scheme word has no case; the token is exact.
  if (value.size() != kScheme.size() + 3 + kTokenChars || !text::ascii_iequals(value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view token = value.substr(kScheme.size());
  if (token.substr(0, 3) != "pl_" || !valid_token_chars(token.substr(3))) return std::nullopt;
  // The hash covers the "pl_" prefix too, as it did when the session was stored. A failed lookup
  // reads as no session.
  auto row = auth_->find_session(crypto::sha256_hex(token));
  if (!row || !*row) return std::nullopt;
  // Expired rows stay in the table until a later sign-in removes them, so expiry is checked here
  // as well.
  if ((*row)->expires_at <= now()) return std::nullopt;
  return BearerSession{(*row)->user_id, (*row)->token_hash, (*row)->expires_at};
}

Response unauthorized() { return empty_response(401); }

std::string random_token_chars() {
  // 256 is a multiple of 64, so masking keeps every character equally likely.
  const std::string bytes = crypto::random_bytes(kTokenChars);
  std::string out;
  out.reserve(kTokenChars);
  for (unsigned char b : bytes) out += kTokenAlphabet[b & 63];
  return out;
}

// Attempt ids pass this check before the callback page shows them unescaped, so the set must stay
// free of HTML characters.
bool valid_token_chars(std::string_view text) {
  if (text.size() != kTokenChars) return false;
  for (char c : text)
    if (!token_char(c)) return false;
  return true;
}

std::string new_session_token() { return "pl_" + random_token_chars(); }

bool valid_user_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!(token_char(c) || c == '.' || c == '@')) return false;
  }
  return true;
}

// Handlers capture the context by reference, so it must live as long as the router.
Backend::Backend(std::unique_ptr<Context> context) : context_(std::move(context)) {
  register_auth_routes(router_, *context_);
  register_account_routes(router_, *context_);
  register_sync_routes(router_, *context_);
  register_event_routes(router_, *context_);
  register_forum_routes(router_, *context_);
  register_banner_routes(router_, *context_);
  register_release_routes(router_, *context_);
}

Result<std::unique_ptr<Backend>> Backend::open(BackendOptions options) {
  if (options.data_dir.empty()) return fail("a data folder is required");
  if (options.auto_approve && !valid_user_id(*options.auto_approve))
    return fail("the auto-approve user id must be 1 to 64 of A-Z a-z 0-9 . _ - @");
  auto db = Database::open(options.data_dir);
  if (!db) return db.failure();
  // Constructors can only report failure by throwing; callers get a Result instead.
  try {
    auto context = std::make_unique<Context>(std::move(options), std::move(*db));
    return std::unique_ptr<Backend>(new Backend(std::move(context)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Backend::Admission Backend::admit(Request& head) const {
  Admission admission;
  Response refusal;
  const Router::Route* route = router_.match(head, refusal);
  if (!route) {
    admission.refusal = std::move(refusal);
    return admission;
  }
  if (route->rules.bearer) {
    auto session = context_->bearer(head);
    if (!session) {
      admission.refusal = unauthorized();
      return admission;
    }
    admission.user = std::move(session->user_id);
  }
  admission.body_limit = route->rules.body_limit;
  return admission;
}

Status Backend::approve(const std::string& attempt_id, const std::string& user_id) {
  if (!valid_user_id(user_id)) return fail("the user id must be 1 to 64 of A-Z a-z 0-9 . _ - @");
  auto approved = context_->auth().approve_attempt(attempt_id, user_id, context_->now());
  if (!approved) return approved.failure();
  // False covers an unknown, consumed or expired attempt alike.
  if (!*approved) return fail("no pending sign-in attempt " + attempt_id);
  return {};
}

}  // namespace tandrel::backend
