/*
 * Keeps usage events in a per-user SQLite table until the backend has answered for them.
 * record_operation_event builds one JSON event and inserts it; handle_app_event checks a page or
 * banner event by name and goes through the same insert. flush_operation_events reads a batch,
 * posts it and deletes the rows the reply names, so an unanswered event stays queued and goes out
 * again under the same id. The store lock is taken once for the read and again for the delete, not
 * across the network wait, so new events can be queued meanwhile.
 */
#include "maker/telemetry.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "maker/product_auth.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace tandrel::telemetry {

namespace {

// The closed set of names handle_app_event takes. Only "banner_impression" carries the prefix
// target_for looks for, so the page events are stored with a null targetId.
constexpr std::array<std::string_view, 9> kPageEvents = {
    "banner_impression", "page_home",  "page_chat",  "page_orders",  "page_items",
    "page_devices",      "page_rental", "page_rules", "page_accounts"};

bool banner_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Null for names outside the "banner_" family. A banner event always gets a target: "spring_24" is
// kept as it is, while a missing, empty or over 80 byte id, or one with a space such as "spring
// 24", becomes "home-banner".
json target_for(std::string_view name, const std::optional<std::string>& target) {
  if (!name.starts_with("banner_")) return nullptr;
  if (target && !target->empty() && target->size() <= 80 && std::all_of(target->begin(), target->end(), banner_id_char))
    return *target;
  return "home-banner";
}

struct Queued {
  std::string id;
  json event;
};

// The user's oldest events, at most one batch. Rows that cannot be read are
// deleted and logged: left in place they would hold back every later event.
Result<std::vector<Queued>> read_batch(Db& db, std::string_view user) {
  // A flush can run before any event was recorded, so the table may not exist yet.
  if (auto st = ensure_operation_outbox(db); !st) return st.failure();
  auto st = db.prepare("SELECT id,body FROM operation_outbox WHERE user_id=?1 ORDER BY rowid LIMIT ?2");
  if (!st) return st.failure();
  st->bind(1, user).bind(2, static_cast<std::int64_t>(kBatchSize));
  std::vector<Queued> out;
  std::vector<std::string> unreadable;
  while (true) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    Queued q{st->column_text(0), jsonutil::parse_or_discarded(st->column_text(1))};
    // The reply names events by the id inside the body, while the delete goes by the row's id. If
    // the two differed, an answered event would never leave the queue, so a mismatch counts as
    // unreadable.
    if (q.event.is_object() && json_str(q.event, "id") == q.id)
      out.push_back(std::move(q));
    else
      unreadable.push_back(std::move(q.id));
  }
  // The deletes wait until the SELECT has stepped to its end, so rows do not vanish under an open
  // cursor. Unreadable rows use up the LIMIT: 50 rows with 3 unreadable give a batch of 47.
  for (const auto& id : unreadable) {
    auto del = db.prepare("DELETE FROM operation_outbox WHERE user_id=?1 AND id=?2");
    if (!del) return del.failure();
    if (auto r = del->bind(1, user).bind(2, id).run(); !r) return r.failure();
    std::cerr << "tandrel: dropped an unreadable usage event " << id << "\n";
  }
  return out;
}

// Whether `list` (a member of the reply) holds `id` as a text.
bool lists(const json& reply, const char* list, const std::string& id) {
  if (!reply.is_object()) return false;
  auto it = reply.find(list);
  if (it == reply.end() || !it->is_array()) return false;
  // Wrapped as JSON so that types are compared too: the number 7 in the list does not match the id
  // "7".
  const json wanted = id;
  return std::find(it->begin(), it->end(), wanted) != it->end();
}

// Accepted events leave the queue; so do refused ones, which the backend
// would refuse again every cycle. Those are dropped and counted on the log.
Status delete_delivered(Db& db, std::string_view user, const std::vector<Queued>& batch, const json& reply) {
  std::size_t refused = 0;
  // A failed delete ends the loop instead of returning at once, so the refusals already dropped
  // still reach the log.
  Status outcome;
  for (const auto& q : batch) {
    const bool accepted = lists(reply, "accepted", q.id);
    // An event in neither list stays queued, as does the whole batch when the reply is not an
    // object. One in both lists counts as accepted.
    if (!accepted && !lists(reply, "refused", q.id)) continue;
    auto del = db.prepare("DELETE FROM operation_outbox WHERE user_id=?1 AND id=?2");
    if (!del) {
      outcome = del.failure();
      break;
    }
    if (auto r = del->bind(1, user).bind(2, q.id).run(); !r) {
      outcome = r;
      break;
    }
    if (!accepted) ++refused;
  }
  if (refused > 0) std::cerr << "tandrel: the backend refused " << refused << " usage events; dropped\n";
  return outcome;
}

}  // namespace

Status ensure_operation_outbox(Db& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS operation_outbox(user_id TEXT NOT NULL,id TEXT NOT NULL,body TEXT NOT NULL,"
      "PRIMARY KEY(user_id,id))");
}

Status record_operation_event(service::State& state, std::string_view user, std::string_view name, bool success,
                              std::uint64_t duration_ms, std::string_view account_id,
                              std::optional<std::string> target_id) {
  if (user.empty() || account_id.starts_with("demo-")) return {};
  const std::string id = crypto::uuid_v4();
  // The duration is capped while still unsigned, so a huge value cannot turn negative in the cast:
  // 90,000,000 ms is stored as 86,400,000.
  json event = {
      {"id", id},
      {"action", name},
      {"outcome", success ? "success" : "failure"},
      {"durationMs", static_cast<std::int64_t>(std::min<std::uint64_t>(duration_ms, kMaxDurationMs))},
      // A shop id the backend would refuse is left out rather than cut: a cut
      // id would name another shop, and a refused event would be lost whole.
      {"accountId", account_id.empty() || account_id.size() > kMaxAccountIdBytes ? json(nullptr) : json(account_id)},
      {"appVersion", kAppVersion},
      {"occurredAt", now_ms()},
      {"targetId", target_for(name, target_id)},
  };
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  Db& db = guard->db();
  if (auto st = ensure_operation_outbox(db); !st) return st;
  auto ins = db.prepare("INSERT INTO operation_outbox VALUES(?1,?2,?3)");
  if (!ins) return ins.failure();
  if (auto st = ins->bind(1, user).bind(2, id).bind(3, jsonutil::canonical(event)).run(); !st) return st;
  // A user who stays offline for long keeps only the newest events.
  auto trim = db.prepare(
      "DELETE FROM operation_outbox WHERE user_id=?1 AND rowid IN (SELECT rowid FROM operation_outbox WHERE "
      "user_id=?1 ORDER BY rowid DESC LIMIT -1 OFFSET ?2)");
  if (!trim) return trim.failure();
  // OFFSET passes over the newest 10,000 rows and LIMIT -1 takes all the rest, so with 10,003 rows
  // the three lowest rowids go.
  return trim->bind(1, user).bind(2, kMaxQueuedPerUser).run();
}

ActionResult handle_app_event(service::State& state, const json& payload) {
  const std::string& name = json_str(payload, "name");
  if (std::find(kPageEvents.begin(), kPageEvents.end(), name) == kPageEvents.end()) return fail("未知统计事件");
  auto session = product_auth::current_session(state.store());
  if (!session) return session.failure();
  // Signed out, there is no user to queue for; the event is dropped and the caller still gets
  // success.
  if (!*session) return json{{"ok", true}};
  std::optional<std::string> target;
  if (auto it = payload.find("targetId"); it != payload.end() && it->is_string()) target = it->get<std::string>();
  if (auto st = record_operation_event(state, (*session)->user_id, name, true, 0, "", std::move(target)); !st)
    return st.failure();
  return json{{"ok", true}};
}

Task<Status> flush_operation_events(Runtime& rt, std::string base_url, service::State& state) {
  auto session = product_auth::current_session(state.store());
  if (!session) co_return session.failure();
  if (!*session) co_return Status{};
  // Read and delete both use this copy, so a change of account during the network wait cannot turn
  // the delete on another user's rows.
  const std::string user = (*session)->user_id;

  // The lambda's scope ends the guard before the send below is awaited; held across it, the lock
  // would block other users of the store for the whole request.
  auto batch = [&]() -> Result<std::vector<Queued>> {
    auto guard = lock_db(state.store());
    if (!guard) return guard.failure();
    return read_batch(guard->db(), user);
  }();
  if (!batch) co_return batch.failure();
  if (batch->empty()) co_return Status{};

  json events = json::array();
  for (const auto& q : *batch) events.push_back(q.event);
  HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/v1/events";
  request.headers = {{"Authorization", "Bearer " + (*session)->token}, {"Content-Type", "application/json"}};
  request.body = jsonutil::canonical(json{{"events", std::move(events)}});
  auto sent = co_await state.http().send(rt, std::move(request));
  auto* response = std::get_if<HttpResponse>(&sent);
  if (!response) co_return fail("操作统计等待联网");
  if (response->status < 200 || response->status > 299) co_return fail("操作统计暂未送达");
  json reply = jsonutil::parse_or_discarded(response->body);
  if (reply.is_discarded()) co_return fail("操作统计响应无效");

  auto guard = lock_db(state.store());
  if (!guard) co_return guard.failure();
  co_return delete_delivered(guard->db(), user, *batch, reply);
}

}  // namespace tandrel::telemetry
