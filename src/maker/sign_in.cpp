/*
 * Runs the app-account actions through one serialized handler, which loads the stored session,
 * drops it when expired and hands a shared Call to the coroutine picked by the action name. A
 * sign-in goes from start, which gets an attempt from the backend and opens the window, through
 * repeated polls to a session stored along with a workspace switch. Locks follow one order: the
 * auth lock for the whole action, then the operation lock, then the store lock. The store lock is
 * never held across a backend call. Reply fields are checked before they are saved or opened.
 */
#include "maker/sign_in.hpp"

#include <limits>
#include <variant>

#include "core/workspace.hpp"
#include "maker/sign_in_window.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tandrel::product_auth {

namespace {

// Six minutes in milliseconds (6 × 60 × 1000), the furthest ahead an attempt's expiry may lie.
constexpr std::int64_t kAttemptAheadMs = 360'000;
constexpr std::size_t kMaxUserIdBytes = 199;
constexpr std::size_t kMaxNameChars = 40;

using Reply = std::variant<HttpResponse, HttpError>;

// Shared by the coroutines of one action. It lives in the frame of handle_app_auth, which awaits
// them, so passing it by reference is sound. `session` is the copy loaded at entry; later saves do
// not refresh it.
struct Call {
  App& app;
  Auth& auth;
  service::State& state;
  const json& payload;
  std::optional<ProductSession> session;
};

bool ok_status(long status) { return status >= 200 && status <= 299; }

bool attempt_field(const std::string& text) {
  if (text.size() != 43) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A JSON integer that fits a signed 64-bit value; floats never count.
std::optional<std::int64_t> strict_int64(const json& value) {
  // Unsigned goes first because the library also counts unsigned values as integers, and reading
  // 9223372036854775808 as signed would not keep its value. That number gives nullopt, while
  // 9223372036854775807 passes.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Answers a reference into `object` or to a static null, so lookups can be chained: a missing
// "session" yields null, and "expiresAt" under it null again. The parsed body must outlive the
// result, so do not pass a temporary.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The payload's value under `key`, JSON null when absent.
json passed_on(const json& payload, const char* key) { return member(payload, key); }

// A body that is valid JSON but not an object still passes here; the field checks then see null
// for each member and refuse it.
std::optional<json> json_body(const HttpResponse& response) {
  json body = jsonutil::parse_or_discarded(response.body);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// The string and body parameters are taken by value so that they live in the coroutine frame
// across the send. An empty object sends a JSON body, while nullopt sends neither body nor
// Content-Type. `bearer` has no effect without a session.
Task<Reply> backend_call(Call& c, std::string method, std::string path, std::optional<json> body, bool bearer) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = c.app.settings().backend_base_url + path;
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = jsonutil::canonical(*body);
  }
  if (bearer && c.session) request.headers.emplace_back("Authorization", "Bearer " + c.session->token);
  co_return co_await c.state.http().send(c.app.runtime(), std::move(request));
}

// Enough for a new profile of the same user, since the workspace stays where it is. The store lock
// ends with this plain function, before the caller can suspend again.
Status save_session(service::State& state, const ProductSession& session) {
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  return save_product_session(guard->db(), session);
}

// Takes the operation lock because clearing also switches the workspace. It works from the store
// mutex, so callers release their own database guard first.
Task<Status> clear_session(service::State& state) {
  auto op = co_await state.op_lock().lock();
  co_return clear_product_session(state.store());
}

json disconnected() { return json{{"connected", false}}; }
// For example, disconnected("expired") gives connected false and expired true.
json disconnected(const char* flag) { return json{{"connected", false}, {flag, true}}; }

// A live session is answered at once, without a new attempt. The attempt is stored only after its
// window has opened, so a failure on the way leaves the previous `attempt` value in place.
Task<ActionResult> start(Call& c) {
  if (c.session) co_return session_status_json(*c.session);
  Reply reply = co_await backend_call(c, "POST", "/v1/auth/start", json::object(), false);
  if (std::holds_alternative<HttpError>(reply)) co_return fail("无法发起登录，请稍后重试");
  const auto& response = std::get<HttpResponse>(reply);
  if (!ok_status(response.status)) co_return fail("登录请求过于频繁或服务暂不可用");

  auto body = json_body(response);
  if (!body) co_return fail("登录响应无效");
  const json& id = member(*body, "id");
  const json& proof = member(*body, "proof");
  const json& address = member(*body, "authorizationUrl");
  auto expires_at = strict_int64(member(*body, "expiresAt"));
  if (!id.is_string() || !proof.is_string() || !address.is_string() || !expires_at) co_return fail("登录响应无效");
  Attempt attempt{id.get<std::string>(), proof.get<std::string>(), address.get<std::string>(), *expires_at};

  auto checked = check_authorization_url(c.app.settings(), attempt.authorization_url);
  if (!checked) co_return checked.failure();
  const auto now = now_ms();
  // With now at 1,000,000, expiries from 1,000,001 to 1,360,000 are accepted; 1,000,000 is already
  // over and 1,360,001 is too far ahead.
  const bool in_range = now < attempt.expires_at && attempt.expires_at <= now + kAttemptAheadMs;
  if (!attempt_field(attempt.id) || !attempt_field(attempt.proof) || !in_range) co_return fail("登录请求无效");

  const bool opened = co_await open_product_login_window(c.app, attempt.authorization_url);
  if (!opened) co_return fail("无法打开应用内扫码窗口");
  const auto expires = attempt.expires_at;
  c.auth.attempt = std::move(attempt);
  // Zero lets the first poll of this attempt go out without waiting for the spacing.
  c.auth.last_poll_ms = 0;
  co_return json{{"connected", false}, {"pending", true}, {"expiresAt", expires}};
}

// The checks of a sign-in reply, in their order; answers the new session.
Result<ProductSession> read_sign_in(const json& body) {
  const json& token = member(body, "token");
  // The type test must come first, because reading a non-string as a string throws. The same order
  // protects the id below.
  if (!token.is_string() || !valid_session_token(token.get<std::string>())) return fail("登录凭据无效");
  const json& user = member(body, "user");
  const json& user_id = member(user, "id");
  // The limit counts bytes, not characters: 199 pass and 200 are refused.
  if (!user_id.is_string() || user_id.get<std::string>().empty() ||
      user_id.get<std::string>().size() > kMaxUserIdBytes)
    return fail("用户信息无效");
  auto expires_at = strict_int64(member(member(body, "session"), "expiresAt"));
  if (!expires_at || !valid_session_expiry(expires_at)) return fail("登录有效期无效");
  // Either boolean will do; a reply without the field is refused.
  if (!member(user, "onboardingCompleted").is_boolean()) return fail("登录资料无效，请更新登录服务");
  return ProductSession{token.get<std::string>(), user_id.get<std::string>(), user, *expires_at};
}

// Local reasons to stop (no attempt, expired, window gone, too soon) are settled before the
// backend is asked. Failed requests and unusable replies keep the attempt, so a later poll can ask
// again; a 401 drops it.
Task<ActionResult> poll(Call& c) {
  if (!c.auth.attempt) {
    auto status = optional_session_status(c.session);
    co_return status ? *status : disconnected();
  }
  const auto now = now_ms();
  if (now >= c.auth.attempt->expires_at) {
    c.auth.attempt.reset();
    co_await close_product_login_window(c.app);
    co_return disconnected("expired");
  }
  // A window hidden after the return still exists and counts as open. Only a destroyed one means
  // the user gave up.
  const bool open = co_await product_login_window_open(c.app);
  if (!open) {
    c.auth.attempt.reset();
    co_return disconnected("cancelled");
  }
  const json& callback = member(c.payload, "callback");
  const bool from_return = callback.is_boolean() && callback.get<bool>();
  // After a poll at 10,000 ms, one at 10,600 sends nothing and one at 11,000 does. With `callback`
  // true the one at 10,600 is sent too.
  const bool too_soon = now - c.auth.last_poll_ms < kPollSpacingMs;
  if (too_soon && !from_return) co_return json{{"connected", false}, {"pending", true}};

  // Set before the request, so failed requests count towards the spacing as well.
  c.auth.last_poll_ms = now;
  json ask = {{"id", c.auth.attempt->id}, {"proof", c.auth.attempt->proof}};
  Reply reply = co_await backend_call(c, "POST", "/v1/auth/status", std::move(ask), false);
  if (std::holds_alternative<HttpError>(reply)) co_return fail("正在等待扫码确认");
  const auto& response = std::get<HttpResponse>(reply);
  if (response.status == 401) {
    c.auth.attempt.reset();
    co_await close_product_login_window(c.app);
    co_return disconnected("expired");
  }
  // 202 lies inside the range ok_status accepts, so it must be handled first, or a pending reply
  // would be read as a finished sign-in.
  if (response.status == 202) co_return json{{"connected", false}, {"pending", true}};
  if (!ok_status(response.status)) co_return fail("暂时无法确认登录，请重试");
  auto body = json_body(response);
  if (!body) co_return fail("登录结果无效");
  auto session = read_sign_in(*body);
  if (!session) co_return session.failure();

  {
    // The workspace moves to the user before the session is stored.
    auto op = co_await c.state.op_lock().lock();
    // Both locks end with this block, before the wait for the main thread below.
    auto guard = lock_db(c.state.store());
    if (!guard) co_return guard.failure();
    if (auto moved = switch_workspace(guard->db(), session->user_id); !moved) co_return moved.failure();
    if (auto saved = save_product_session(guard->db(), *session); !saved) co_return saved.failure();
  }

  // Reached only once the session is stored; an earlier failure keeps the attempt for another
  // poll.
  c.auth.attempt.reset();
  // A fresh sign-in counts as confirmed, so status does not ask the backend again for the next
  // five minutes.
  c.auth.last_verified_ms = now_ms();
  Shell& shell = c.app.shell();
  co_await c.app.main([&shell] {
    const std::string label(kSignInLabel);
    if (shell.has_window(label)) shell.destroy(label);
    if (shell.has_window("main")) shell.focus("main");
  });
  co_return session_status_json(*session);
}

// Brings the workspace back to the session's user if needed, then confirms the session once the
// last confirmation is old enough. Offline answers leave last_verified_ms alone, so the next
// status tries again.
Task<ActionResult> status(Call& c) {
  if (!c.session) co_return disconnected();
  ProductSession session = *c.session;
  std::optional<std::string> owner;
  {
    // This guard is released before the operation lock is awaited below, which keeps the lock
    // order.
    auto guard = lock_db(c.state.store());
    if (!guard) co_return guard.failure();
    auto read = workspace_owner(guard->db());
    if (!read) co_return read.failure();
    owner = *read;
  }
  if (!owner || *owner != session.user_id) {
    auto op = co_await c.state.op_lock().lock();
    auto guard = lock_db(c.state.store());
    if (!guard) co_return guard.failure();
    if (auto moved = switch_workspace(guard->db(), session.user_id); !moved) co_return moved.failure();
  }
  // Confirmed at 1,000,000 ms, a status at 1,299,999 answers from the store and one at 1,300,000
  // asks. The initial zero makes the first status after start-up ask.
  if (now_ms() - c.auth.last_verified_ms < kVerifyEveryMs) co_return session_status_json(session);

  Reply reply = co_await backend_call(c, "GET", "/v1/me", std::nullopt, true);
  // Prepared in advance for the cases where the backend gives no usable answer. Of the HTTP
  // statuses only 401 ends the session, so an outage does not sign the user out.
  json offline = session_status_json(session);
  offline["offline"] = true;
  if (std::holds_alternative<HttpError>(reply)) co_return offline;
  const auto& response = std::get<HttpResponse>(reply);
  if (response.status == 401) {
    auto cleared = co_await clear_session(c.state);
    if (!cleared) co_return cleared.failure();
    co_return disconnected("expired");
  }
  if (!ok_status(response.status)) co_return offline;
  auto body = json_body(response);
  if (!body) co_return offline;
  const json& user = member(*body, "user");
  const json& id = member(user, "id");
  if (!id.is_string() || id.get<std::string>() != session.user_id) co_return fail("登录身份不一致");
  // Only the profile is replaced; token and expiry stay as stored.
  session.profile = user;
  if (auto saved = save_session(c.state, session); !saved) co_return saved.failure();
  c.auth.last_verified_ms = now_ms();
  co_return session_status_json(session);
}

// Both forms share the reply handling; `survey` picks the body, the method and path, and whether
// 409 has its own meaning. The stored profile is always taken from the reply, not from the form.
Task<ActionResult> save_profile(Call& c, bool survey) {
  if (!c.session) co_return fail("请先登录");
  json body;
  if (survey) {
    body = {{"merchantType", passed_on(c.payload, "merchantType")},
            {"discoverySource", passed_on(c.payload, "discoverySource")}};
  } else {
    const json& given = member(c.payload, "displayName");
    // A missing or non-string name becomes empty and fails the length check below.
    std::string name = text::trim(given.is_string() ? given.get<std::string>() : std::string());
    // Counted in code points after trimming, so 40 Chinese characters pass although they take 120
    // bytes in UTF-8.
    const auto chars = text::code_points(name);
    if (chars < 1 || chars > kMaxNameChars) co_return fail("昵称请填写 1–40 个字");
    body = {{"displayName", name}, {"phone", passed_on(c.payload, "phone")}, {"completeOnboarding", true}};
    // The profile the form was based on, for the service to refuse a save
    // over a change made since on another computer.
    if (const json& base = member(c.payload, "base"); base.is_object()) {
      body["base"] = {{"displayName", member(base, "displayName")}, {"phone", member(base, "phone")}};
    }
  }
  Reply reply;
  if (survey) {
    reply = co_await backend_call(c, "POST", "/v1/me/survey", std::move(body), true);
  } else {
    reply = co_await backend_call(c, "PUT", "/v1/me", std::move(body), true);
  }
  if (std::holds_alternative<HttpError>(reply)) co_return fail("资料未保存，请联网重试");
  const auto& response = std::get<HttpResponse>(reply);
  if (response.status == 401) {
    auto cleared = co_await clear_session(c.state);
    if (!cleared) co_return cleared.failure();
    co_return fail("登录已过期，请重新扫码");
  }
  if (!survey && response.status == 409) {
    // The newer profile comes with the refusal: kept, so the form follows it.
    static const json kNone;
    auto answer = json_body(response);
    const json& user = answer ? member(*answer, "user") : kNone;
    const json& id = member(user, "id");
    // The id must match before the newer profile is stored. Without a match nothing is saved, and
    // the stale message is returned all the same.
    if (id.is_string() && id.get<std::string>() == c.session->user_id) {
      ProductSession session = *c.session;
      session.profile = user;
      if (auto saved = save_session(c.state, session); !saved) co_return saved.failure();
    }
    co_return fail(std::string(kStaleRecord));
  }
  if (!ok_status(response.status)) co_return fail("资料未保存，请检查手机号及必填信息");
  auto answer = json_body(response);
  if (!answer) co_return fail("资料响应无效");
  const json& user = member(*answer, "user");
  const json& id = member(user, "id");
  if (!id.is_string() || id.get<std::string>() != c.session->user_id) co_return fail("账号资料身份不一致");
  ProductSession session = *c.session;
  session.profile = user;
  if (auto saved = save_session(c.state, session); !saved) co_return saved.failure();
  co_return session_status_json(session);
}

// The backend has to confirm first: on a network error or a refusal the local session stays, so
// the user can try again. Without a session only the local clean-up runs.
Task<ActionResult> logout(Call& c) {
  if (c.session) {
    Reply reply = co_await backend_call(c, "POST", "/v1/auth/logout", std::nullopt, true);
    if (std::holds_alternative<HttpError>(reply)) co_return fail("退出尚未完成，请联网重试");
    const long code = std::get<HttpResponse>(reply).status;
    // 401 means the token is no longer accepted, which is as good as signed out.
    if (code != 401 && !ok_status(code)) co_return fail("服务端尚未确认退出，请重试");
  }
  auto cleared = co_await clear_session(c.state);
  if (!cleared) co_return cleared.failure();
  c.auth.attempt.reset();
  c.auth.last_verified_ms = 0;
  co_await close_product_login_window(c.app);
  co_return disconnected();
}

}  // namespace

Task<ActionResult> handle_app_auth(App& app, Auth& auth, service::State& state, const std::string& action,
                                   const json& payload) {
  // Held until the action returns, so a poll and a logout cannot interleave around `attempt` or
  // the stored session.
  auto held = co_await auth.lock().lock();
  Call c{app, auth, state, payload, std::nullopt};
  {
    auto guard = lock_db(state.store());
    if (!guard) co_return guard.failure();
    auto loaded = load_product_session(guard->db());
    if (!loaded) co_return loaded.failure();
    c.session = std::move(*loaded);
  }
  // From here on a session in the Call is unexpired. After an expiry, logout therefore sends no
  // request and the profile saves ask for a sign-in.
  if (session_expired(c.session)) {
    auto cleared = co_await clear_session(state);
    if (!cleared) co_return cleared.failure();
    c.session.reset();
  }
  if (action == "app_auth_start") co_return co_await start(c);
  if (action == "app_auth_poll") co_return co_await poll(c);
  if (action == "app_auth_status") co_return co_await status(c);
  if (action == "app_auth_profile") co_return co_await save_profile(c, false);
  if (action == "app_auth_survey") co_return co_await save_profile(c, true);
  if (action == "app_auth_logout") co_return co_await logout(c);
  co_return fail("未知登录操作");
}

}  // namespace tandrel::product_auth
