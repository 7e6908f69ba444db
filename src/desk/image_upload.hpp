// Uploading one picture for a chat to the marketplace's image service: the
// picture and conversation checks, the fixed upload request and its reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/service.hpp"
#include "market/cookies.hpp"
#include "platform/http.hpp"

namespace tandrel::desk {

inline constexpr std::size_t kImageMinBytes = 12;
inline constexpr std::size_t kImageMaxBytes = 10485760;

// The MIME type of a PNG, JPEG, GIF or WebP picture, or the refusal text.
Result<std::string> check_image_bytes(std::string_view bytes);

// A POST to the upload address, without headers or body yet.
HttpRequest image_upload_request(const Settings& settings);
// "name=value" per cookie, in the map's (name) order.
std::vector<std::string> join_query_pairs(const AccountCookies& cookies);

// The live action upload_image: the picture descriptor {url, width, height, type}.
// Set-Cookie values of the answer are merged into `cookies` whatever the outcome.
Task<ActionResult> upload_image(App& app, service::State& state, AccountCookies& cookies, const std::string& shop_id,
                                const json& payload);

}  // namespace tandrel::desk
