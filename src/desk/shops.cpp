#include "desk/shops.hpp"

#include "market/cookies.hpp"
#include "platform/text.hpp"
#include "core/workspace.hpp"

namespace tandrel::desk {

namespace {

std::string display_name(const std::string& name, const std::string& unb) {
  std::string trimmed = text::trim(name);
  if (!trimmed.empty()) return text::cut_code_points(trimmed, 60);
  std::size_t n = text::code_points(unb);
  // unb is validated as ASCII digits, so code points are bytes here.
  std::string tail = n > 4 ? unb.substr(unb.size() - 4) : unb;
  return "Pellow账号 · " + tail;
}

}  // namespace

std::string_view marketplace_user_id(std::string_view shop_id) {
  while (shop_id.substr(0, 5) == "live-") shop_id.remove_prefix(5);
  return shop_id;
}

Result<json> load_account(service::State& state, std::string_view shop_id) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  return get_record(db->db(), "accounts", shop_id, shop_id);
}

Result<json> load_session(service::State& state, std::string_view shop_id, std::string_view session_id) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  return get_record(db->db(), "sessions", shop_id, session_id);
}

Status save_account_cookies(service::State& state, std::string_view shop_id, const AccountCookies& cookies) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  if (auto valid = validate_cookies(cookies); !valid) return valid;
  if (cookies.at("unb") != marketplace_user_id(shop_id)) return fail("登录凭据与账号不匹配");
  if (!store_credentials(db->db(), shop_id, cookies)) return fail("无法保存本地登录凭据");
  return {};
}

Result<AccountCookies> load_account_cookies(service::State& state, std::string_view shop_id) {
  if (auto shop = load_account(state, shop_id); !shop) return shop.failure();
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  auto stored = load_credentials(db->db(), shop_id);
  if (!stored) return stored.failure();
  if (*stored) {
    if (auto valid = validate_cookies(**stored); !valid) return valid.failure();
    return std::move(**stored);
  }
  auto owner = workspace_owner(db->db());
  if (!owner) return owner.failure();
  if (*owner) return fail("请在本机重新登录这个Pellow店铺");
  return fail("未找到账号凭据，请重新登录");
}

Result<json> import_account(service::State& state, AccountCookies cookies, std::string name) {
  if (auto valid = validate_cookies(cookies); !valid) return valid.failure();
  const std::string unb = cookies.at("unb");
  const std::string shop_id = "live-" + unb;
  if (auto saved = save_account_cookies(state, shop_id, cookies); !saved) return saved.failure();

  json shop = {{"accountId", shop_id},         {"id", shop_id},           {"mode", "live"},
               {"name", display_name(name, unb)}, {"status", "unverified"}, {"updatedAt", now_ms()}};
  {
    auto db = lock_db(state.store());
    if (!db) return db.failure();
    if (auto st = put_record(db->db(), "accounts", shop_id, shop_id, shop); !st) return st.failure();
  }
  {
    auto db = lock_db(state.store());
    if (!db) return db.failure();
    if (auto st = append_audit(db->db(), shop_id, kImportAuditLabel, "success", "登录凭据已保存到本机，等待验证"); !st) {
      return st.failure();
    }
  }
  return shop;
}

Task<ActionResult> account_import_action(App& app, service::State& state, json payload) {
  // A live action holding an older map must not save it over this login.
  auto op = co_await state.op_lock().lock();
  auto text = required_str(payload, "cookies", kCookieInputLimit);
  if (!text) co_return text.failure();
  auto cookies = parse_cookie_input(*text, app.settings().web_domain);
  if (!cookies) co_return cookies.failure();
  auto shop = import_account(state, std::move(*cookies), json_str(payload, "name"));
  if (!shop) co_return shop.failure();
  co_return std::move(*shop);
}

}  // namespace tandrel::desk
