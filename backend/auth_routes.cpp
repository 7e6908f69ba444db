// Sign-in: an attempt is opened, approved (by the operator's command, or as
// the one auto-approve user of a local trial), and consumed by the status poll
// that hands out the session token. No identity service stands behind this
// server, so nothing a caller sends names the user.
#include <openssl/crypto.h>

#include <algorithm>

#include "input_rules.hpp"
#include "platform/crypto.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

// Open attempts one sender holds. A person starts again when a code expires
// or a window is closed, and the newest attempt is the one being scanned, so
// past this the sender's oldest unapproved attempt gives way: a sender can
// crowd out only itself, and a real user is never refused for their own
// earlier starts.
constexpr std::int64_t kAttemptsPerSender = 32;

constexpr std::string_view kDoneTitle = "登录成功";
constexpr std::string_view kDoneText = "登录已确认，请回到 Tandrel 继续。";
constexpr std::string_view kWaitTitle = "等待确认";
constexpr std::string_view kBadTitle = "登录未完成";
constexpr std::string_view kBadText = "登录请求无效或已过期，请回到 Tandrel 重新扫码。";

std::string page(std::string_view title, std::string_view text) {
  return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title><style>body{font-family:sans-serif;margin:4em auto;max-width:24em;text-align:center;color:#222}"
         "</style></head><body><h1>" +
         std::string(title) + "</h1><p>" + std::string(text) + "</p></body></html>";
}

// Compares the digests, so the time taken says nothing about the proof.
bool same_proof(const std::string& proof, const std::string& stored_hash) {
  const std::string given = crypto::sha256_hex(proof);
  return given.size() == stored_hash.size() && CRYPTO_memcmp(given.data(), stored_hash.data(), given.size()) == 0;
}

Response internal() { return json_response(500, json{{"error", "internal"}}); }

Response start(Context& ctx, const Request& req) {
  if (!json_object_body(req)) return invalid_request();
  const auto now = ctx.now();
  AttemptRow attempt;
  attempt.id = random_token_chars();
  const std::string proof = random_token_chars();
  attempt.proof_hash = crypto::sha256_hex(proof);
  attempt.expires_at = now + ctx.options().attempt_ttl_ms;
  // A full table makes room from the network holding most attempts, so a
  // flood from many networks drops its own starts, never the one attempt of
  // a network beside it; refused only when every candidate is approved.
  const std::int64_t total = ctx.options().max_open_attempts;
  auto opened = ctx.auth().open_attempt(attempt, attempt_sender(req.peer), now,
                                        {std::min(kAttemptsPerSender, total), total});
  if (!opened) return internal();
  if (!*opened) return json_response(429, json{{"error", "busy"}});
  return json_response(200, json{{"id", attempt.id},
                                 {"proof", proof},
                                 {"authorizationUrl", "https://" + ctx.options().tenant_host +
                                                          "/oidc/auth?state=" + attempt.id},
                                 {"expiresAt", attempt.expires_at}});
}

Response status(Context& ctx, const Request& req) {
  auto body = json_object_body(req);
  if (!body) return invalid_request();
  auto id = body->find("id");
  auto proof = body->find("proof");
  if (id == body->end() || proof == body->end() || !id->is_string() || !proof->is_string())
    return invalid_request();
  const std::string id_text = id->get<std::string>();
  const std::string proof_text = proof->get<std::string>();
  if (!valid_token_chars(id_text)) return unauthorized();

  const auto now = ctx.now();
  auto found = ctx.auth().find_attempt(id_text);
  if (!found) return internal();
  if (!*found) return unauthorized();
  AttemptRow attempt = std::move(**found);
  if (!same_proof(proof_text, attempt.proof_hash)) return unauthorized();
  if (attempt.expires_at <= now) return unauthorized();

  if (!attempt.approved_user) {
    if (!ctx.options().auto_approve) return json_response(202, json{{"pending", true}});
    auto approved = ctx.auth().approve_attempt(attempt.id, *ctx.options().auto_approve, now);
    if (!approved) return internal();
    if (!*approved) return unauthorized();
    attempt.approved_user = *ctx.options().auto_approve;
  }

  auto user = ctx.users().ensure(*attempt.approved_user, now);
  if (!user) return internal();
  const std::string token = new_session_token();
  SessionRow session{crypto::sha256_hex(token), *attempt.approved_user, now + ctx.options().session_ttl_ms};
  auto consumed = ctx.auth().consume_into_session(attempt.id, session, now);
  if (!consumed) return internal();
  // A concurrent poll took this attempt first.
  if (!*consumed) return unauthorized();
  return json_response(200, json{{"token", token}, {"user", *user}, {"session", {{"expiresAt", session.expires_at}}}});
}

Response logout(Context& ctx, const Request& req) {
  auto who = ctx.bearer(req);
  if (!who) return unauthorized();
  if (!ctx.auth().remove_session(who->token_hash)) return internal();
  return json_response(200, json{{"signedOut", true}});
}

Response callback(Context& ctx, const Request& req) {
  auto state = req.query_param("state");
  if (!state || !valid_token_chars(*state)) return html_response(400, page(kBadTitle, kBadText));
  const auto now = ctx.now();
  auto found = ctx.auth().find_attempt(*state);
  if (!found) return internal();
  if (!*found || (*found)->expires_at <= now) return html_response(400, page(kBadTitle, kBadText));
  if ((*found)->approved_user) return html_response(200, page(kDoneTitle, kDoneText));
  const auto& auto_user = ctx.options().auto_approve;
  if (!auto_user) {
    // The id is 43 characters of A-Z a-z 0-9 _ -, checked above: safe in the page as it is.
    return html_response(200, page(kWaitTitle, "本次登录编号：" + *state +
                                                   "。登录需由服务运营者确认，确认后请回到 Tandrel 继续。"));
  }
  auto approved = ctx.auth().approve_attempt(*state, *auto_user, now);
  if (!approved) return internal();
  if (!*approved) return html_response(400, page(kBadTitle, kBadText));
  return html_response(200, page(kDoneTitle, kDoneText));
}

}  // namespace

void register_auth_routes(Router& router, Context& ctx) {
  // A start takes {} and a status poll two 43-character texts.
  router.add("POST", "/v1/auth/start", [&ctx](const Request& r) { return start(ctx, r); });
  // An approved poll carries a token and the user record.
  router.add("POST", "/v1/auth/status", [&ctx](const Request& r) { return status(ctx, r); },
             {.answer_limit = 8 * 1024});
  router.add("POST", "/v1/auth/logout", [&ctx](const Request& r) { return logout(ctx, r); }, {.bearer = true});
  router.add("GET", "/v1/auth/callback", [&ctx](const Request& r) { return callback(ctx, r); });
}

}  // namespace tandrel::backend
