#include "maker/backend_request.hpp"
#include "platform/json.hpp"

namespace tandrel::maker {

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_success(long status) { return status >= 200 && status <= 299; }

std::optional<json> parse_body(const std::string& body) {
  json parsed = jsonutil::parse_or_discarded(body);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

long reply_status(const BackendReply& reply) {
  if (auto* error = std::get_if<HttpError>(&reply)) return error->status;
  return std::get<HttpResponse>(reply).status;
}

std::optional<json> reply_json(const BackendReply& reply) {
  if (std::holds_alternative<HttpError>(reply)) return std::nullopt;
  return parse_body(std::get<HttpResponse>(reply).body);
}

Task<BackendReply> backend_send(App& app, service::State& state, BackendRequest request) {
  HttpRequest http;
  http.method = request.method;
  http.url = app.settings().backend_base_url + request.path;
  http.headers.emplace_back("Accept", "application/json");
  if (request.token) http.headers.emplace_back("Authorization", "Bearer " + *request.token);
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = compact_json(*request.body);
  }
  http.timeout_ms = request.timeout_ms;
  http.max_body = request.max_body;
  co_return co_await state.http().send(app.runtime(), std::move(http));
}

}  // namespace tandrel::maker
