// Usage events of the signed-in user: stored once per event id; every id of
// the batch that is now stored is acknowledged in `accepted`, and the ids of
// events outside the limits are named in `refused`.
#include <algorithm>

#include "platform/json.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

constexpr std::size_t kMaxBatch = 100;
constexpr std::size_t kMaxEventBytes = 4096;
constexpr std::int64_t kMaxDurationMs = 86'400'000;

Response internal() { return json_response(500, json{{"error", "internal"}}); }

bool text_of(const json& event, const char* key, std::size_t min, std::size_t max) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return s.size() >= min && s.size() <= max;
}

bool text_or_null(const json& event, const char* key, std::size_t max) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return true;
  return text_of(event, key, 1, max);
}

bool integer_in(const json& event, const char* key, std::int64_t min, std::int64_t max) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_number_integer()) return false;
  auto v = jsonutil::as_int64(*it);
  return v && *v >= min && *v <= max;
}

bool id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool valid_event(const json& event) {
  if (!event.is_object() || jsonutil::canonical(event).size() > kMaxEventBytes) return false;
  if (!text_of(event, "id", 1, 64)) return false;
  const auto& id = event["id"].get_ref<const std::string&>();
  if (!std::all_of(id.begin(), id.end(), id_char)) return false;
  const std::string& outcome = json_str(event, "outcome");
  return text_of(event, "action", 1, 64) && (outcome == "success" || outcome == "failure") &&
         integer_in(event, "durationMs", 0, kMaxDurationMs) && integer_in(event, "occurredAt", 0, INT64_MAX) &&
         text_of(event, "appVersion", 1, 32) && text_or_null(event, "accountId", 200) &&
         text_or_null(event, "targetId", 80);
}

Response post_events(Context& ctx, const Request& req) {
  auto who = ctx.bearer(req);
  if (!who) return unauthorized();
  auto body = json_object_body(req);
  if (!body) return invalid_request();
  auto events = body->find("events");
  if (events == body->end() || !events->is_array() || events->size() > kMaxBatch) return invalid_request();
  // One bad event must not hold back the rest: the valid ones are stored, and
  // the ids of the others are named so the sender can drop them for good.
  std::vector<json> batch;
  json refused = json::array();
  for (const auto& e : *events) {
    if (valid_event(e)) {
      batch.push_back(e);
    } else if (e.is_object() && e.contains("id") && e["id"].is_string()) {
      refused.push_back(e["id"]);
    }
  }
  if (auto st = ctx.events().add(who->user_id, batch, ctx.now()); !st) return internal();
  json accepted = json::array();
  for (const auto& e : batch) accepted.push_back(e["id"]);
  return json_response(200, json{{"accepted", std::move(accepted)}, {"refused", std::move(refused)}});
}

}  // namespace

void register_event_routes(Router& router, Context& ctx) {
  router.add("POST", "/v1/events", [&ctx](const Request& r) { return post_events(ctx, r); },
             {.bearer = true, .body_limit = kLargeBody});
}

}  // namespace tandrel::backend
