#include "maker/community.hpp"

#include "platform/crypto.hpp"
#include "maker/backend_request.hpp"
#include "platform/json.hpp"

namespace tandrel::community {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS community_session(id INTEGER PRIMARY KEY CHECK(id=1), token TEXT NOT NULL)";

bool id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
         c == ':' || c == '@' || c == '-';
}

// The stored token and the user who connected it. A row written before tokens
// were bound (plain text) has no known owner.
struct StoredToken {
  std::string token;
  std::optional<std::string> owner;
};

std::optional<StoredToken> decode_stored(const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  if (!crypto::DataProtection::is_protected_form(stored)) return StoredToken{stored, std::nullopt};
  // A value that no longer opens (the key file is gone) counts as no token.
  auto plain = crypto::DataProtection::user_default().unprotect(stored);
  if (!plain) return std::nullopt;
  json body = jsonutil::parse_or_discarded(*plain);
  if (!body.is_object()) return std::nullopt;
  auto token = body.find("token");
  auto user = body.find("user");
  if (token == body.end() || !token->is_string() || user == body.end() || !user->is_string()) return std::nullopt;
  return StoredToken{token->get<std::string>(), user->get<std::string>()};
}

Result<std::optional<StoredToken>> read_stored(service::State& state) {
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  if (!guard->db().exec(kSchema)) return fail("无法读取社区登录状态");
  auto st = guard->db().prepare("SELECT token FROM community_session WHERE id=1");
  if (!st) return fail("无法读取社区登录状态");
  auto row = st->step();
  if (!row) return fail("无法读取社区登录状态");
  if (!*row) return std::optional<StoredToken>{};
  return decode_stored(st->column_text(0));
}

Status write_stored(service::State& state, const std::string& value, std::string_view failure) {
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  if (!guard->db().exec(kSchema)) return fail(std::string(failure));
  auto st = guard->db().prepare(
      "INSERT INTO community_session VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET token=excluded.token");
  if (!st || !st->bind(1, value).run()) return fail(std::string(failure));
  return {};
}

struct Credential {
  std::string token;
  std::optional<std::string> check_user;  // the backend must name this user
};

// Own token of the signed-in user, else the app-account token with its user
// check, else none. Another user's token is never used.
std::optional<Credential> choose(const std::optional<StoredToken>& stored,
                                 const std::optional<product_auth::ProductSession>& session) {
  const std::string current = session ? session->user_id : std::string();
  if (stored && !stored->token.empty()) {
    if (stored->owner && *stored->owner == current) return Credential{stored->token, std::nullopt};
    // An unbound older row is used only for the user the backend confirms.
    if (!stored->owner) {
      if (!session) return Credential{stored->token, std::nullopt};
      return Credential{stored->token, session->user_id};
    }
  }
  if (session) return Credential{session->token, session->user_id};
  return std::nullopt;
}

json member_or_null(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? json(nullptr) : *it;
}

json connected_json(const json& identity) {
  return json{{"connected", true}, {"user", member_or_null(identity, "user")},
              {"session", member_or_null(identity, "session")}};
}

// Outside the coroutines: clang 16 can mis-evaluate short-circuits inside them.
bool names_user(const json& identity, const std::string& user_id) {
  const json user = member_or_null(identity, "user");
  if (!user.is_object()) return false;
  auto id = user.find("id");
  return id != user.end() && id->is_string() && id->get<std::string>() == user_id;
}

bool among(const std::string& action, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (action == n) return true;
  return false;
}

Task<ActionResult> identity(App& app, service::State& state, const Credential& credential) {
  auto reply = co_await community_request(app, state, "GET", "/v1/me", credential.token);
  if (!reply) co_return reply;
  if (credential.check_user) {
    const bool same = names_user(*reply, *credential.check_user);
    if (!same) co_return fail("云端身份不匹配，请重新连接社区");
  }
  co_return reply;
}

std::string after_text(const json& payload) {
  if (!payload.is_object()) return "0";
  auto it = payload.find("after");
  if (it == payload.end()) return "0";
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
  return "0";
}

json expected_version(const json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("expectedVersion");
  return it == payload.end() ? json(nullptr) : *it;
}

Task<ActionResult> connect(App& app, service::State& state, const std::optional<product_auth::ProductSession>& session,
                           const json& payload) {
  auto token = required_str(payload, "token", 100);
  if (!token) co_return token.failure();
  if (!valid_community_token(*token)) co_return fail("社区会话凭据格式无效");
  auto reply = co_await community_request(app, state, "GET", "/v1/me", *token);
  if (!reply) co_return reply;
  const json bound = {{"token", *token}, {"user", session ? session->user_id : std::string()}};
  auto protected_form = crypto::DataProtection::user_default().protect(maker::compact_json(bound));
  if (!protected_form) co_return fail("无法保存社区会话");
  if (auto saved = write_stored(state, *protected_form, "无法保存社区会话"); !saved) co_return saved.failure();
  co_return connected_json(*reply);
}

// The forum request of one action, after the credential passed its checks.
Task<ActionResult> forum(App& app, service::State& state, const std::string& action, const json& payload,
                         const std::string& token) {
  auto request = [&](std::string method, std::string path, std::optional<json> body = std::nullopt) {
    return community_request(app, state, std::move(method), std::move(path), token, std::move(body));
  };
  const std::string posts = "/v1/forum/posts";
  if (action == "community_list") co_return co_await request("GET", posts + "?" + list_query(payload));
  const bool on_post = among(action, {"community_post", "community_create", "community_update", "community_remove"});
  const bool on_comments = among(action, {"community_comments", "community_comment", "community_comment_remove"});
  if (on_post) {
    auto id = valid_community_id(payload, "id");
    if (!id) co_return id.failure();
    if (action == "community_post") co_return co_await request("GET", posts + "/" + *id);
    if (action == "community_create") {
      json body = {{"id", *id},
                   {"title", json_str(payload, "title")},
                   {"body", json_str(payload, "body")},
                   {"category", json_str(payload, "category")},
                   {"authorName", json_str(payload, "authorName")}};
      co_return co_await request("POST", posts, std::move(body));
    }
    if (action == "community_update") {
      json body = {{"title", json_str(payload, "title")},
                   {"body", json_str(payload, "body")},
                   {"category", json_str(payload, "category")},
                   {"expectedVersion", expected_version(payload)}};
      co_return co_await request("PUT", posts + "/" + *id, std::move(body));
    }
    co_return co_await request("DELETE", posts + "/" + *id, json{{"expectedVersion", expected_version(payload)}});
  }
  if (on_comments) {
    auto post_id = valid_community_id(payload, "postId");
    if (!post_id) co_return post_id.failure();
    const std::string comments = posts + "/" + *post_id + "/comments";
    if (action == "community_comments") co_return co_await request("GET", comments + "?after=" + after_text(payload));
    auto id = valid_community_id(payload, "id");
    if (!id) co_return id.failure();
    if (action == "community_comment_remove") co_return co_await request("DELETE", comments + "/" + *id);
    json body = {{"id", *id}, {"body", json_str(payload, "body")}, {"authorName", json_str(payload, "authorName")}};
    co_return co_await request("POST", comments, std::move(body));
  }
  co_return fail("未知社区操作");
}

}  // namespace

bool valid_community_token(std::string_view token) { return product_auth::valid_session_token(token); }

Result<std::string> valid_community_id(const json& payload, std::string_view field) {
  auto id = required_str(payload, field, 160);
  if (!id) return id.failure();
  if (*id == "." || *id == "..") return fail("社区记录编号无效");
  for (char c : *id)
    if (!id_char(c)) return fail("社区记录编号无效");
  return id;
}

std::string list_query(const json& payload) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"limit", "20"}};
  for (const char* key : {"category", "q", "before"}) {
    if (!payload.is_object()) break;
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    pairs.emplace_back(key, it->is_string() ? it->get<std::string>() : maker::compact_json(*it));
  }
  return form_body(pairs);
}

Task<ActionResult> community_request(App& app, service::State& state, std::string method, std::string path,
                                     std::string token, std::optional<json> body) {
  maker::BackendRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.token = std::move(token);
  request.body = std::move(body);
  auto reply = co_await maker::backend_send(app, state, std::move(request));

  const long status = maker::reply_status(reply);
  if (status == 0) co_return fail("社区服务连接失败；内容尚未确认保存，请保留输入后重试");
  if (status == 401) co_return fail("社区会话已过期或撤销，请重新连接");
  if (status == 403) co_return fail("只有作者可以修改或删除此内容");
  if (status == 404) co_return fail("内容不存在或社区服务尚未更新");
  if (status == 409) co_return fail("内容已变化，请刷新后重试");
  if (!maker::is_success(status)) co_return fail("社区请求未完成（" + std::to_string(status) + "），请检查输入后重试");
  auto parsed = maker::reply_json(reply);
  if (!parsed) co_return fail("社区返回格式异常");
  co_return std::move(*parsed);
}

Task<ActionResult> handle_community(App& app, service::State& state,
                                    std::optional<product_auth::ProductSession> session, std::string action,
                                    json payload) {
  auto stored = read_stored(state);
  if (!stored) co_return stored.failure();

  if (action == "community_disconnect") {
    if (auto cleared = write_stored(state, "", "无法清除社区会话"); !cleared) co_return cleared.failure();
    co_return json{{"connected", false}};
  }
  if (action == "community_connect") co_return co_await connect(app, state, session, payload);

  auto credential = choose(*stored, session);
  if (!credential) {
    if (action == "community_status") co_return json{{"connected", false}};
    co_return fail("请先连接社区账号");
  }
  if (action == "community_status") {
    auto reply = co_await identity(app, state, *credential);
    if (!reply) co_return reply;
    co_return connected_json(*reply);
  }
  if (credential->check_user) {
    auto checked = co_await identity(app, state, *credential);
    if (!checked) co_return checked;
  }
  co_return co_await forum(app, state, action, payload, credential->token);
}

Status forget_community_token(Db& db) {
  if (!db.exec(kSchema)) return fail("无法清除社区会话");
  if (!db.exec("UPDATE community_session SET token='' WHERE id=1")) return fail("无法清除社区会话");
  return {};
}

}  // namespace tandrel::community
