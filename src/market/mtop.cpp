#include "market/mtop.hpp"

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace tandrel {

namespace {

constexpr std::array<MtopOperation, 16> kOperations = {{
    {"sold", "mtop.corvel.idle.trade.sold.get", "6.0"},
    {"staff", "mtop.corvel.idlemessage.customers.info.get", "1.0"},
    {"items", "mtop.corvel.idle.item.management.query", "1.0"},
    {"order", "mtop.corvel.idle.trade.full.info", "5.0"},
    {"delay", "mtop.corvel.idle.trade.seller.delay.confirm", "1.0"},
    {"polish", "mtop.corvel.idle.item.polish", "2.0"},
    {"remind", "com.corvel.idle.trade.consign.remind", "1.0"},
    {"im_user", "mtop.corvel.idlemessage.user.query", "1.0"},
    {"profile", "mtop.idle.web.user.page.nav", "1.0"},
    {"customer", "mtop.idle.web.user.page.head", "1.0"},
    {"im_token", "mtop.corvel.idlemessage.pc.login.token", "1.0"},
    {"sessions", "mtop.corvel.idlemessage.pc.session.sync", "3.0"},
    {"messages", "mtop.corvel.idlemessage.pc.message.sync", "1.0"},
    {"headinfo", "mtop.idle.trade.pc.message.headinfo", "1.0"},
    {"clear_unread", "mtop.corvel.idlemessage.pc.session.unread.clean", "1.0"},
    {"clear_system_unread", "mtop.corvel.idlemessage.pc.systems.unread.clean", "1.0"},
}};

constexpr std::string_view kRiskFragments[] = {"RGV", "CAPTCHA", "RISK", "USER_VALIDATE", "ACCESS_DENIED"};
constexpr std::string_view kTokenFragments[] = {"TOKEN_EMPTY", "TOKEN_EXOIRED", "TOKEN_EXPIRED"};
constexpr std::string_view kLoginFragments[] = {"LOGIN", "SESSION_EXPIRED", "ILLEGAL_ACCESS"};

template <std::size_t N>
bool contains_any(const std::string& text, const std::string_view (&fragments)[N]) {
  for (auto f : fragments) {
    if (text.find(f) != std::string::npos) return true;
  }
  return false;
}

// Copying and writing a JSON value recurses per level, so absurdly nested
// replies are refused before anything copies them.
constexpr std::size_t kMaxReplyDepth = 256;

bool nested_too_deep(const json& root) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxReplyDepth) return true;
    if (v->is_structured()) {
      for (const json& child : *v) {
        if (child.is_structured()) stack.emplace_back(&child, depth + 1);
      }
    }
  }
  return false;
}

std::string cookie_value(const AccountCookies& cookies, const std::string& name) {
  auto it = cookies.find(name);
  return it == cookies.end() ? std::string() : it->second;
}

}  // namespace

const MtopOperation* mtop_operation(std::string_view key) {
  for (const auto& op : kOperations) {
    if (op.key == key) return &op;
  }
  return nullptr;
}

std::string mtop_token(const AccountCookies& cookies) {
  std::string value = cookie_value(cookies, "_m_h5_tk");
  return value.substr(0, value.find('_'));
}

std::string mtop_sign(std::string_view token, std::string_view t, std::string_view app_key, std::string_view data) {
  std::string text;
  text.reserve(token.size() + t.size() + app_key.size() + data.size() + 3);
  text.append(token).append("&").append(t).append("&").append(app_key).append("&").append(data);
  return crypto::md5_hex(text);
}

MtopClass classify_mtop_ret(const json& ret) {
  std::string joined;
  bool success = false;
  if (ret.is_array()) {
    for (const json& e : ret) {
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      if (s == "SUCCESS" || s.rfind("SUCCESS::", 0) == 0) success = true;
    }
    bool first = true;
    for (const json& e : ret) {
      if (!e.is_string()) continue;
      if (!first) joined += ',';
      joined += e.get_ref<const std::string&>();
      first = false;
    }
  }
  if (contains_any(joined, kRiskFragments)) return MtopClass::kRisk;
  if (contains_any(joined, kTokenFragments)) return MtopClass::kToken;
  if (contains_any(joined, kLoginFragments)) return MtopClass::kLogin;
  if (success) return MtopClass::kSuccess;
  return MtopClass::kOther;
}

namespace {

// One attempt's request: signed with the map's current token.
HttpRequest attempt_request(const Settings& settings, const MtopOperation& op, const AccountCookies& cookies,
                            const std::string& data_text, const std::string& t) {
  const std::string sign = mtop_sign(mtop_token(cookies), t, settings.gateway_app_key, data_text);
  HttpRequest request;
  request.method = "POST";
  request.url = "https://" + settings.gateway_host + "/h5/" + std::string(op.api) + "/" + std::string(op.version) +
                "/?" +
                form_body({{"jsv", std::string(kMtopJsv)},
                           {"appKey", settings.gateway_app_key},
                           {"t", t},
                           {"sign", sign},
                           {"api", std::string(op.api)},
                           {"v", std::string(op.version)},
                           {"type", "originaljson"},
                           {"dataType", "json"},
                           {"accountSite", "pellow"}});
  request.headers = {{"Cookie", cookie_header(cookies)},
                     {"Origin", settings.web_origin},
                     {"Referer", settings.web_origin + "/"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_body({{"data", data_text}});
  return request;
}

// What one response means: the call's answer, or nothing when the attempt is
// to be repeated with the token the reply has just set. Kept out of the
// coroutine: an optimised coroutine once misread a compound condition here.
std::optional<Result<json>> judge_response(const std::variant<HttpResponse, HttpError>& outcome,
                                           AccountCookies& cookies, bool may_retry, const std::string& signed_with) {
  const auto* error = std::get_if<HttpError>(&outcome);
  if (error && !error->head) return Result<json>(fail(std::string(kMtopNetworkError)));
  // Cookies first: redirects, error statuses and bodies cut off after the
  // head renew or delete them too.
  const auto set_cookies = error ? error->header_values("Set-Cookie")
                                 : std::get<HttpResponse>(outcome).header_values("Set-Cookie");
  for (const std::string& value : set_cookies) {
    if (set_cookie_value_usable(value)) merge_set_cookies(cookies, value);
  }
  const long status = error ? error->status : std::get<HttpResponse>(outcome).status;
  if (status < 200 || status > 299) {
    return Result<json>(fail("Pellow网关返回 HTTP " + std::to_string(status)));
  }
  if (error) return Result<json>(fail(std::string(kMtopBadFormat)));
  const HttpResponse& response = std::get<HttpResponse>(outcome);
  json reply = jsonutil::parse_or_discarded(response.body);
  if (reply.is_discarded() || nested_too_deep(reply)) return Result<json>(fail(std::string(kMtopBadFormat)));

  const json& ret = reply.is_object() && reply.contains("ret") ? reply["ret"] : json();
  switch (classify_mtop_ret(ret)) {
    case MtopClass::kRisk:
      return Result<json>(fail(std::string(kMtopRisk)));
    case MtopClass::kToken: {
      auto renewed = cookies.find("_m_h5_tk");
      if (may_retry && renewed != cookies.end() && renewed->second != signed_with) return std::nullopt;
      return Result<json>(fail(std::string(kMtopExpired)));
    }
    case MtopClass::kLogin:
      return Result<json>(fail(std::string(kMtopExpired)));
    case MtopClass::kSuccess:
      if (reply.contains("data")) return Result<json>(std::move(reply["data"]));
      return Result<json>(json::object());
    case MtopClass::kOther:
      break;
  }
  return Result<json>(fail(std::string(kMtopNoSuccess)));
}

}  // namespace

Task<Result<json>> mtop_call(Runtime& rt, const HttpClient& client, const Settings& settings,
                             AccountCookies& cookies, std::string operation, json data) {
  const MtopOperation* op = mtop_operation(operation);
  if (!op) co_return fail("不支持的接口");
  const std::string data_text = jsonutil::canonical(data);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string t = std::to_string(now_ms());
    const std::string signed_with = cookie_value(cookies, "_m_h5_tk");
    auto outcome = co_await client.send(rt, attempt_request(settings, *op, cookies, data_text, t));
    auto verdict = judge_response(outcome, cookies, attempt == 1, signed_with);
    if (verdict) co_return std::move(*verdict);
  }
  co_return fail(std::string(kMtopExpired));
}

}  // namespace tandrel
