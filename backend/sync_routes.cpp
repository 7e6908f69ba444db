// The signed-in user's synced records: the change feed the pull walks, and the
// versioned write and delete of one record.
#include <charconv>

#include "platform/json.hpp"
#include "routes.hpp"

namespace tandrel::backend {

namespace {

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 1000;
// A record's data as stored; the program keeps larger ones on the machine.
constexpr std::size_t kMaxDataBytes = 65536;
// A page of records, with its cursor.
constexpr std::size_t kPullAnswerLimit = kMaxPullPageBytes + 1024;
// One record (its data, two ids of at most 160 characters and its frame) in
// a 409's or a write's envelope.
constexpr std::size_t kRecordAnswerLimit = 72 * 1024;

Response internal() { return json_response(500, json{{"error", "internal"}}); }

// A query number of plain decimal digits within [min, max]; `fallback` when absent.
std::optional<std::int64_t> query_number(const Request& req, std::string_view name, std::int64_t fallback,
                                         std::int64_t min, std::int64_t max) {
  auto text = req.query_param(name);
  if (!text) return fallback;
  if (text->empty() || text->size() > 18) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || (*text)[0] == '-') return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

Response pull(Context& ctx, const Request& req) {
  auto who = ctx.bearer(req);
  if (!who) return unauthorized();
  auto after = query_number(req, "after", 0, 0, std::numeric_limits<std::int64_t>::max() - 1);
  auto limit = query_number(req, "limit", kDefaultLimit, 1, kMaxLimit);
  if (!after || !limit) return invalid_request();
  auto page = ctx.sync().changes(who->user_id, *after, *limit, kMaxPullPageBytes);
  if (!page) return internal();
  json records = json::array();
  for (const auto& r : page->records) records.push_back(record_json(r));
  return json_response(200, json{{"records", std::move(records)}, {"nextCursor", page->next_cursor},
                                 {"hasMore", page->has_more}});
}

// The record key of the path; none for a kind that is not synced, an id
// outside the id rule or a demo shop.
std::optional<cloud::SyncKey> path_key(const Request& req) {
  json key = {{"kind", req.param("kind").value_or("")},
              {"accountId", req.param("accountId").value_or("")},
              {"id", req.param("id").value_or("")}};
  auto parsed = cloud::parse_sync_key(key);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Response write(Context& ctx, const Request& req, bool deleting) {
  auto who = ctx.bearer(req);
  if (!who) return unauthorized();
  auto key = path_key(req);
  if (!key) return invalid_request();
  auto body = json_object_body(req);
  if (!body) return invalid_request();
  auto expected_it = body->find("expectedVersion");
  if (expected_it == body->end() || !expected_it->is_number_integer()) return invalid_request();
  auto expected = jsonutil::as_int64(*expected_it);
  if (!expected || *expected < 0) return invalid_request();

  auto data_it = body->find("data");
  json data = data_it == body->end() ? json() : *data_it;
  if (deleting) {
    if (!data.is_null()) return invalid_request();
  } else {
    // Only records the program takes when it pulls them: one it would refuse
    // could never reach another machine.
    if (!data.is_object() || !cloud::checked_record_form(*key, data)) return invalid_request();
    if (jsonutil::canonical(data).size() > kMaxDataBytes) return json_response(413, json{{"error", "too_large"}});
  }

  auto written = ctx.sync().write(who->user_id, *key, *expected, data);
  if (!written) return internal();
  json record = written->record ? record_json(*written->record) : json();
  if (written->outcome == SyncWrite::kConflict)
    return json_response(409, json{{"error", "conflict"}, {"record", std::move(record)}});
  return json_response(written->outcome == SyncWrite::kCreated ? 201 : 200, json{{"record", std::move(record)}});
}

}  // namespace

void register_sync_routes(Router& router, Context& ctx) {
  router.add("GET", "/v1/sync", [&ctx](const Request& r) { return pull(ctx, r); },
             {.bearer = true, .answer_limit = kPullAnswerLimit});
  router.add("PUT", "/v1/accounts/{accountId}/{kind}/{id}", [&ctx](const Request& r) { return write(ctx, r, false); },
             {.bearer = true, .body_limit = kLargeBody, .answer_limit = kRecordAnswerLimit});
  // A deletion carries only the expected version.
  router.add("DELETE", "/v1/accounts/{accountId}/{kind}/{id}",
             [&ctx](const Request& r) { return write(ctx, r, true); },
             {.bearer = true, .answer_limit = kRecordAnswerLimit});
}

}  // namespace tandrel::backend
