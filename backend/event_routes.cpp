// Usage events of the signed-in user: stored once per event id; every id of
// the batch that is now stored is acknowledged in `accepted`, and the ids of
// events outside the limits are named in `refused` (only text ids of at most
// 64 bytes: an answer never echoes more than a batch of such ids).
#include <algorithm>

#include "platform/json.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

constexpr std::size_t kMaxBatch = 100;
constexpr std::size_t kMaxEventBytes = 4096;
constexpr std::size_t kMaxIdBytes = 64;
// Every event of a batch named once, in one list or the other, by an id of
// at most kMaxIdBytes bytes, each at worst escaped as \u00XX.
constexpr std::size_t kAnswerLimit = 40 * 1024;
static_assert(kMaxBatch * (kMaxIdBytes * 6 + 3) + 64 <= kAnswerLimit);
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

// The event's id when it is a text short enough to be named in an answer.
const std::string* text_id(const json& event) {
  if (!event.is_object() || !text_of(event, "id", 1, kMaxIdBytes)) return nullptr;
  return &event["id"].get_ref<const std::string&>();
}

bool valid_event(const json& event) {
  const std::string* id = text_id(event);
  if (!id || !std::all_of(id->begin(), id->end(), id_char)) return false;
  if (jsonutil::canonical(event).size() > kMaxEventBytes) return false;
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
    } else if (const std::string* id = text_id(e)) {
      refused.push_back(*id);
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
             {.bearer = true, .body_limit = kLargeBody, .answer_limit = kAnswerLimit});
}

}  // namespace tandrel::backend
