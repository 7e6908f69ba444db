#include "maker/product_auth.hpp"

#include "maker/community.hpp"
#include "platform/crypto.hpp"
#include "core/workspace.hpp"
#include "platform/json.hpp"

namespace tandrel::product_auth {

namespace {

constexpr std::int64_t kMaxExpiryAheadMs = 5'184'000'000;  // 60 days

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS product_session(id INTEGER PRIMARY KEY CHECK(id=1),token TEXT NOT NULL,"
    "user_id TEXT NOT NULL,expires_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS product_profile(user_id TEXT PRIMARY KEY,body TEXT NOT NULL)";

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A stored token is either protected or, from older rows, plain. A protected
// value that no longer opens (the key file is gone) reads as an unusable token,
// so the session lapses instead of the program refusing to start.
std::string read_token(const std::string& stored) {
  if (!crypto::DataProtection::is_protected_form(stored)) return stored;
  auto plain = crypto::DataProtection::user_default().unprotect(stored);
  return plain ? std::move(*plain) : std::string();
}

bool usable(const ProductSession& s) { return valid_session_token(s.token) && s.expires_at > now_ms(); }

}  // namespace

bool valid_session_token(std::string_view token) {
  if (token.size() != 46 || token.substr(0, 3) != "pl_") return false;
  for (char c : token.substr(3))
    if (!token_char(c)) return false;
  return true;
}

bool valid_session_expiry(std::optional<std::int64_t> expires_at) {
  if (!expires_at) return false;
  const auto now = now_ms();
  return now < *expires_at && *expires_at <= now + kMaxExpiryAheadMs;
}

bool session_expired(const std::optional<ProductSession>& session) {
  if (!session) return false;
  if (now_ms() >= session->expires_at) return true;
  return !valid_session_token(session->token);
}

Result<std::optional<ProductSession>> load_product_session(Db& db) {
  if (!db.exec(kSchema)) return fail("无法初始化登录状态");
  auto st = db.prepare(
      "SELECT token,user_id,expires_at,COALESCE((SELECT body FROM product_profile WHERE "
      "user_id=product_session.user_id),'{}') FROM product_session WHERE id=1");
  if (!st) return fail("无法读取登录状态");
  auto row = st->step();
  if (!row) return fail("无法读取登录状态");
  if (!*row) return std::optional<ProductSession>{};
  ProductSession s;
  s.token = read_token(st->column_text(0));
  s.user_id = st->column_text(1);
  s.expires_at = st->column_int(2);
  s.profile = jsonutil::parse_or_discarded(st->column_text(3));
  if (s.profile.is_discarded()) s.profile = json::object();
  return std::optional<ProductSession>(std::move(s));
}

Status save_product_session(Db& db, const ProductSession& session) {
  // A save may come before any load on this connection.
  if (!db.exec(kSchema)) return fail("无法保存登录状态");
  auto token = crypto::DataProtection::user_default().protect(session.token);
  if (!token) return fail("无法保存登录状态");
  auto st = db.prepare(
      "INSERT INTO product_session VALUES(1,?1,?2,?3) ON CONFLICT(id) DO UPDATE SET token=excluded.token,"
      "user_id=excluded.user_id,expires_at=excluded.expires_at");
  if (!st || !st->bind(1, *token).bind(2, session.user_id).bind(3, session.expires_at).run())
    return fail("无法保存登录状态");
  auto body = session.profile.dump(-1, ' ', false, json::error_handler_t::replace);
  auto pst = db.prepare(
      "INSERT INTO product_profile VALUES(?1,?2) ON CONFLICT(user_id) DO UPDATE SET body=excluded.body");
  if (!pst || !pst->bind(1, session.user_id).bind(2, body).run()) return fail("无法保存账号资料");
  return {};
}

Status clear_product_session(StoreMutex& store) {
  auto guard = lock_db(store);
  if (!guard) return guard.failure();
  Db& db = guard->db();
  if (auto s = switch_workspace(db, ""); !s) return s;
  // The community token belongs to this session's user: it goes in the same
  // step as the session, so a failed switch or delete keeps both.
  auto tx = Transaction::begin(db);
  if (!tx) return tx.failure();
  if (auto s = community::forget_community_token(db); !s) return tx->abort(s.error());
  if (!db.exec("DELETE FROM product_session")) return tx->abort("无法清除登录状态");
  return tx->commit();
}

Result<std::optional<ProductSession>> current_session(StoreMutex& store) {
  auto guard = lock_db(store);
  if (!guard) return guard.failure();
  auto loaded = load_product_session(guard->db());
  if (!loaded) return loaded.failure();
  if (!*loaded || !usable(**loaded)) return std::optional<ProductSession>{};
  auto owner = workspace_owner(guard->db());
  if (!owner || !*owner || **owner != (*loaded)->user_id) return std::optional<ProductSession>{};
  return loaded;
}

json session_status_json(const ProductSession& session) {
  json user = session.profile.is_object() ? session.profile : json::object();
  user["id"] = session.user_id;
  return json{{"connected", true}, {"user", std::move(user)}, {"session", {{"expiresAt", session.expires_at}}}};
}

std::optional<json> optional_session_status(const std::optional<ProductSession>& session) {
  if (!session) return std::nullopt;
  return session_status_json(*session);
}

Status bind_workspace_to_session(Db& db) {
  auto loaded = load_product_session(db);
  if (!loaded) return loaded.failure();
  if (*loaded && usable(**loaded)) return switch_workspace(db, (*loaded)->user_id);
  auto owner = workspace_owner(db);
  if (!owner) return owner.failure();
  if (*loaded) {
    if (auto s = community::forget_community_token(db); !s) return s;
  }
  if (*owner) {
    if (auto s = switch_workspace(db, ""); !s) return s;
  }
  if (!db.exec("DELETE FROM product_session")) return fail("无法清理登录状态");
  return {};
}

}  // namespace tandrel::product_auth
