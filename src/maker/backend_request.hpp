// One request to the maker's backend through the shared HTTP client: the base
// address, an optional bearer token and an optional compact JSON body.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/app.hpp"
#include "core/service.hpp"
#include "platform/http.hpp"

namespace tandrel::maker {

struct BackendRequest {
  std::string method = "GET";
  std::string path;  // from "/", query already encoded
  std::optional<std::string> token;
  std::optional<json> body;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::size_t> max_body;
};

using BackendReply = std::variant<HttpResponse, HttpError>;

Task<BackendReply> backend_send(App& app, service::State& state, BackendRequest request);

// The compact JSON text with keys in byte order (the form every body travels in).
std::string compact_json(const json& value);

bool is_success(long status);

// A 2xx body parsed as JSON; none when it is not JSON.
std::optional<json> parse_body(const std::string& body);

// The status that arrived, 0 when none did (no connection, or it broke first).
long reply_status(const BackendReply& reply);
// The whole body of a reply as JSON; none when it broke off or is not JSON.
std::optional<json> reply_json(const BackendReply& reply);

}  // namespace tandrel::maker
