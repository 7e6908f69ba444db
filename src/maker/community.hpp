// The community board client: the connected community token (stored
// protected and bound to the app-account user who connected it), the choice
// of credential per action, and one forum request per action.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/service.hpp"
#include "maker/product_auth.hpp"

namespace tandrel::community {

// 46 bytes: "pl_" and 43 of A-Z a-z 0-9 _ -.
bool valid_community_token(std::string_view token);
// The trimmed id of 1..160 bytes of 0-9 A-Z a-z _ . : @ -, neither "." nor "..".
Result<std::string> valid_community_id(const json& payload, std::string_view field);
// "limit=20" and each of category, q, before that the payload holds, form-encoded.
std::string list_query(const json& payload);

// One forum or identity request; the parsed reply or the mapped failure text.
Task<ActionResult> community_request(App& app, service::State& state, std::string method, std::string path,
                                     std::string token, std::optional<json> body = std::nullopt);

// Every action name that begins "community_". `session` is the caller's
// current app-account session.
Task<ActionResult> handle_community(App& app, service::State& state,
                                    std::optional<product_auth::ProductSession> session, std::string action,
                                    json payload);

// Blanks the stored token; the caller holds the store lock. Run whenever the
// app-account session is cleared, so a token never outlives its user's session.
Status forget_community_token(Db& db);

}  // namespace tandrel::community
