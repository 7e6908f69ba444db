// The signed-in user's own record: read it, set the display name and phone
// (which completes onboarding), and answer the onboarding survey.
#include "platform/text.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxSurveyChars = 64;

Response internal() { return json_response(500, json{{"error", "internal"}}); }

// A trimmed text of 1 to `max` characters, or none.
std::optional<std::string> short_text(const json& value, std::size_t max) {
  if (!value.is_string()) return std::nullopt;
  std::string t = text::trim(value.get<std::string>());
  if (!text::valid_utf8(t) || t.empty() || text::code_points(t) > max) return std::nullopt;
  return t;
}

// "+" optional, then digits with spaces or hyphens between them, 5 to 20 digits.
bool valid_phone(std::string_view phone) {
  if (!phone.empty() && phone.front() == '+') phone.remove_prefix(1);
  std::size_t digits = 0;
  for (char c : phone) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != ' ' && c != '-') {
      return false;
    }
  }
  return digits >= 5 && digits <= 20 && phone.front() >= '0' && phone.front() <= '9';
}

json member(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? json() : *it;
}

Response user_reply(const json& user) { return json_response(200, json{{"user", user}}); }

Response me(Context& ctx, const Request& req) {
  auto who = ctx.bearer(req);
  if (!who) return unauthorized();
  auto user = ctx.users().ensure(who->user_id, ctx.now());
  if (!user) return internal();
  return json_response(200, json{{"user", *user}, {"session", {{"expiresAt", who->expires_at}}}});
}

Response update_profile(Context& ctx, const Request& req) {
  auto who = ctx.bearer(req);
  if (!who) return unauthorized();
  auto body = json_object_body(req);
  if (!body) return invalid_request();
  auto name = short_text(member(*body, "displayName"), kMaxNameChars);
  if (!name) return invalid_request();
  json changes = {{"displayName", *name}};
  const json phone = member(*body, "phone");
  if (phone.is_null()) {
    changes["phone"] = nullptr;
  } else if (phone.is_string()) {
    std::string p = text::trim(phone.get<std::string>());
    if (p.empty()) {
      changes["phone"] = nullptr;
    } else if (valid_phone(p)) {
      changes["phone"] = p;
    } else {
      return invalid_request();
    }
  } else {
    return invalid_request();
  }
  const json complete = member(*body, "completeOnboarding");
  if (!complete.is_null() && !complete.is_boolean()) return invalid_request();
  // The profile the form was based on: a profile changed since (on another
  // computer) is answered, not written over.
  const json base = member(*body, "base");
  if (!base.is_null() && !base.is_object()) return invalid_request();
  if (complete.is_boolean() && complete.get<bool>()) changes["onboardingCompleted"] = true;
  const auto now = ctx.now();
  auto current = ctx.users().ensure(who->user_id, now);
  if (!current) return internal();
  // A number that changes is no longer verified.
  if ((*current)["phone"] != changes["phone"]) changes["phoneVerified"] = false;
  auto user = ctx.users().update_if(who->user_id, base.is_object() ? base : json::object(), changes, now);
  if (!user) return internal();
  if (user->conflict) return json_response(409, json{{"error", "version_conflict"}, {"user", std::move(user->user)}});
  return user_reply(user->user);
}

Response survey(Context& ctx, const Request& req) {
  auto who = ctx.bearer(req);
  if (!who) return unauthorized();
  auto body = json_object_body(req);
  if (!body) return invalid_request();
  auto merchant = short_text(member(*body, "merchantType"), kMaxSurveyChars);
  auto discovery = short_text(member(*body, "discoverySource"), kMaxSurveyChars);
  if (!merchant || !discovery) return invalid_request();
  const auto now = ctx.now();
  if (!ctx.users().ensure(who->user_id, now)) return internal();
  auto user = ctx.users().update(
      who->user_id, json{{"merchantType", *merchant}, {"discoverySource", *discovery}, {"surveyCompleted", true}},
      now);
  if (!user) return internal();
  return user_reply(*user);
}

}  // namespace

void register_account_routes(Router& router, Context& ctx) {
  // The user record: a few short texts, and a phone number whose separators
  // may fill most of a 4 KiB body.
  constexpr std::size_t kUserAnswer = 8 * 1024;
  // A few short texts, each of them escaped at worst.
  constexpr RouteRules kProfile{.bearer = true, .body_limit = 4096, .answer_limit = kUserAnswer};
  router.add("GET", "/v1/me", [&ctx](const Request& r) { return me(ctx, r); },
             {.bearer = true, .answer_limit = kUserAnswer});
  router.add("PUT", "/v1/me", [&ctx](const Request& r) { return update_profile(ctx, r); }, kProfile);
  router.add("POST", "/v1/me/survey", [&ctx](const Request& r) { return survey(ctx, r); }, kProfile);
}

}  // namespace tandrel::backend
