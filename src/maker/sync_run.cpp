#include "maker/sync_run.hpp"

#include <map>
#include <set>
#include <variant>
#include <vector>

#include "core/workspace.hpp"
#include "maker/sync_apply.hpp"
#include "maker/sync_records.hpp"
#include "platform/json.hpp"

namespace tandrel::cloud {

namespace {

using PushMap = std::map<SyncKey, json>;

struct Counters {
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
  json skipped = json::array();
};

struct Page {
  json records;
  std::int64_t next_cursor = 0;
  bool has_more = false;
};

bool identity_matches(const CloudReply& me, const std::string& user) {
  if (me.status != 200 || user.empty() || !me.body.is_object()) return false;
  auto it = me.body.find("user");
  return it != me.body.end() && json_str(*it, "id") == user;
}

// Everything about a pull reply is checked before anything is written.
Result<Page> read_page(const CloudReply& reply, std::int64_t cursor) {
  if (reply.status != 200) return fail("读取云端失败（" + std::to_string(reply.status) + "）");
  const json& body = reply.body;
  if (!body.is_object() || !body.contains("records") || !body["records"].is_array()) return fail("云端同步响应无效");
  std::optional<std::int64_t> next;
  if (body.contains("nextCursor")) next = strict_int64(body["nextCursor"]);
  if (!next || *next < cursor) return fail("云端游标无效");
  if (!body.contains("hasMore") || !body["hasMore"].is_boolean()) return fail("云端分页无效");
  Page page{body["records"], *next, body["hasMore"].get<bool>()};
  if (page.has_more && page.next_cursor <= cursor) return fail("云端分页未前进");
  return page;
}

json skipped_entry(const SyncKey& key, std::string error) {
  return json{{"kind", key.kind}, {"accountId", key.account_id}, {"id", key.id}, {"error", std::move(error)}};
}

// One page under one savepoint: its elements and the new cursor, or nothing.
// An element refused for what it is would be refused on every later pull
// too: it is reported in `skipped` and the page goes on without it.
Result<std::int64_t> apply_page(Db& db, std::string_view user, const Page& page, json& skipped) {
  if (auto owner = check_sync_owner(db, user); !owner) return owner.failure();
  auto sp = Savepoint::begin(db, "cloud_page");
  if (!sp) return sp.failure();
  std::int64_t changed = 0;
  json refused = json::array();
  for (const json& element : page.records) {
    if (!is_synced_kind(json_str(element, "kind"))) continue;
    auto remote = read_pulled_record(element);
    if (!remote) {
      refused.push_back(skipped_entry(
          SyncKey{json_str(element, "kind"), json_str(element, "accountId"), json_str(element, "id")},
          remote.error()));
      continue;
    }
    auto applied = apply_pulled_record(db, user, *remote, element);
    if (!applied) return sp->abort(applied.error());
    if (*applied) ++changed;
  }
  if (auto st = store_sync_cursor(db, user, page.next_cursor); !st) return sp->abort(st.error());
  if (auto st = sp->release(); !st) return st.failure();
  for (auto& entry : refused) skipped.push_back(std::move(entry));
  return changed;
}

// The fixed list of pushes: every live record, and a deletion for every key
// the backend holds that the machine no longer has.
Result<PushMap> collect_pushes(Db& db, std::string_view user) {
  if (auto owner = check_sync_owner(db, user); !owner) return owner.failure();
  auto snapshot = local_sync_snapshot(db);
  if (!snapshot) return snapshot.failure();
  PushMap pushes;
  for (auto& [kind, form] : *snapshot) {
    SyncKey key{kind, json_str(form, "accountId"), json_str(form, "id")};
    pushes.insert_or_assign(std::move(key), std::move(form));
  }
  auto present = agreed_present_keys(db, user);
  if (!present) return present.failure();
  // A record missing here is deleted in the cloud only when its shop is here
  // or its shop's own deletion goes out now. Records pulled for a shop this
  // machine never held (its shop record could not be pushed by the machine
  // that has it) are not this machine's to delete.
  std::set<std::string> shops;
  for (const auto& key : *present)
    if (key.kind == "accounts") shops.insert(key.account_id);
  for (const auto& [key, form] : pushes)
    if (key.kind == "accounts") shops.insert(key.account_id);
  for (auto& key : *present)
    if (shops.contains(key.account_id)) pushes.try_emplace(std::move(key), nullptr);
  return pushes;
}

// What one key needs: nothing, a report that it can never go out, or a
// request whose payload is already queued.
struct Prepared {
  enum What { kNone, kSkip, kSend } what = kNone;
  std::string reason;
  json body;
};

Result<Prepared> prepare_push(Db& db, std::string_view user, const SyncKey& key, const json& payload) {
  if (auto owner = check_sync_owner(db, user); !owner) return owner.failure();
  auto conflicted = has_conflict(db, user, key);
  if (!conflicted) return conflicted.failure();
  if (*conflicted) return Prepared{};
  auto state = read_sync_state(db, user, key);
  if (!state) return state.failure();
  if (*state && payload_text((*state)->payload) == payload_text(payload)) return Prepared{};
  if (!*state && payload.is_null()) return Prepared{};
  if (!valid_sync_id(key.account_id) || !valid_sync_id(key.id)) return Prepared{Prepared::kSkip, "业务记录编号无效", {}};
  json body = {{"data", payload}, {"expectedVersion", *state ? (*state)->version : 0}};
  if (jsonutil::canonical(body).size() > kMaxPushBody)
    return Prepared{Prepared::kSkip, key.kind + " 数据过大，已保留在本机", {}};
  if (auto st = queue_outbox_payload(db, user, key, payload_text(payload)); !st) return st.failure();
  return Prepared{Prepared::kSend, "", std::move(body)};
}

// A push the backend confirmed, waiting to be recorded.
struct Confirmed {
  const SyncKey* key;
  std::int64_t version;
  const json* payload;
};

struct PushStep {
  bool confirmed = false;
  Result<Prepared> next = Prepared{};
};

// The last confirmation and the next key's checks and queueing share one
// commit; the confirmation stays recorded even when the next key fails.
Result<PushStep> push_step(Db& db, std::string_view user, const std::optional<Confirmed>& done, const SyncKey* key,
                           const json* payload) {
  auto tx = Transaction::begin(db);
  if (!tx) return tx.failure();
  PushStep step;
  if (done) {
    if (auto st = record_cloud_write(db, user, *done->key, done->version, *done->payload); !st)
      return tx->abort(st.error());
    step.confirmed = true;
  }
  if (key) step.next = prepare_push(db, user, *key, *payload);
  if (auto st = tx->commit(); !st) return st.failure();
  return step;
}

Result<std::int64_t> confirmed_version(const CloudReply& reply) {
  if (reply.status == 409) return fail("云端有新修改，正在重新核对；两端数据均已保留");
  if (reply.status != 200 && reply.status != 201) return fail("保存云端失败（" + std::to_string(reply.status) + "）");
  std::optional<std::int64_t> version;
  if (reply.body.is_object() && reply.body.contains("record") && reply.body["record"].is_object() &&
      reply.body["record"].contains("version"))
    version = strict_int64(reply.body["record"]["version"]);
  if (!version) return fail("云端版本无效");
  return *version;
}

// The backend refused this one record for what it is, not for the run.
bool record_refused(long status) { return status == 400 || status == 413 || status == 422; }

std::string accounts_url(const std::string& base, const SyncKey& key) {
  return base + "/v1/accounts/" + key.account_id + "/" + key.kind + "/" + key.id;
}

template <class F>
auto locked(service::State& state, F fn) -> decltype(fn(std::declval<Db&>())) {
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  return fn(guard->db());
}

}  // namespace

Task<Result<CloudReply>> cloud_request(Runtime& rt, const HttpClient& http, std::string_view token, CloudCall call) {
  HttpRequest request;
  request.method = call.method;
  request.url = std::move(call.url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Accept", "application/json");
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = jsonutil::canonical(*call.body);
  }
  request.max_body = call.max_body;
  auto sent = co_await http.send(rt, std::move(request));
  auto* response = std::get_if<HttpResponse>(&sent);
  if (!response) co_return fail(std::string(kNetworkText));
  if (response->status == 401) co_return fail("登录已过期或撤销，请重新登录");
  json body = json::parse(response->body, nullptr, false);
  if (body.is_discarded()) co_return fail("云端响应无效");
  co_return CloudReply{response->status, std::move(body)};
}

Status check_sync_owner(Db& db, std::string_view user) {
  auto owner = workspace_owner(db);
  if (!owner) return owner.failure();
  if (!*owner || **owner != user) return fail("账号已切换，停止本次同步");
  return {};
}

Task<ActionResult> cloud_sync_run(Runtime& rt, std::string base_url, service::State& state,
                                  product_auth::ProductSession session) {
  const std::string& user = session.user_id;
  const HttpClient& http = state.http();

  auto me = co_await cloud_request(rt, http, session.token, CloudCall{"GET", base_url + "/v1/me", std::nullopt, std::nullopt});
  if (!me) co_return me.failure();
  if (!identity_matches(*me, user)) co_return fail("云端身份校验失败");

  auto prepared = locked(state, [&](Db& db) -> Result<std::int64_t> {
    if (auto st = ensure_sync_tables(db); !st) return st.failure();
    if (auto st = check_sync_owner(db, user); !st) return st.failure();
    auto cursor = load_sync_cursor(db, user);
    if (!cursor) return cursor.failure();
    return cursor->value_or(0);
  });
  if (!prepared) co_return prepared.failure();
  std::int64_t cursor = *prepared;
  Counters counts;

  while (true) {
    CloudCall pull{"GET", base_url + "/v1/sync?after=" + std::to_string(cursor) + "&limit=200", std::nullopt,
                   kMaxPullBody};
    auto reply = co_await cloud_request(rt, http, session.token, std::move(pull));
    if (!reply) co_return reply.failure();
    auto page = read_page(*reply, cursor);
    if (!page) co_return page.failure();
    auto changed = locked(state, [&](Db& db) { return apply_page(db, user, *page, counts.skipped); });
    if (!changed) co_return changed.failure();
    counts.downloaded += *changed;
    cursor = page->next_cursor;
    if (!page->has_more) break;
  }

  auto pushes = locked(state, [&](Db& db) { return collect_pushes(db, user); });
  if (!pushes) co_return pushes.failure();

  std::optional<Confirmed> confirmed;
  for (auto it = pushes->begin();; ++it) {
    const bool end = it == pushes->end();
    const SyncKey* key = end ? nullptr : &it->first;
    const json* payload = end ? nullptr : &it->second;
    auto step = locked(state, [&](Db& db) { return push_step(db, user, confirmed, key, payload); });
    if (!step) co_return step.failure();
    if (step->confirmed) ++counts.uploaded;
    confirmed.reset();
    if (end) break;
    if (!step->next) co_return step->next.failure();
    Prepared& next = *step->next;
    if (next.what == Prepared::kNone) continue;
    // A record that can never go out is reported and left on the machine;
    // it must not stop the records after it.
    if (next.what == Prepared::kSkip) {
      counts.skipped.push_back(skipped_entry(*key, std::move(next.reason)));
      continue;
    }
    CloudCall push{payload->is_null() ? "DELETE" : "PUT", accounts_url(base_url, *key), std::move(next.body),
                   std::nullopt};
    auto reply = co_await cloud_request(rt, http, session.token, std::move(push));
    if (!reply) co_return reply.failure();
    if (record_refused(reply->status)) {
      counts.skipped.push_back(skipped_entry(*key, "保存云端失败（" + std::to_string(reply->status) + "）"));
      continue;
    }
    auto version = confirmed_version(*reply);
    if (!version) co_return version.failure();
    confirmed = Confirmed{key, *version, payload};
  }

  auto conflicts = locked(state, [&](Db& db) { return count_conflicts(db, user); });
  if (!conflicts) co_return conflicts.failure();
  json report = {{"uploaded", counts.uploaded}, {"downloaded", counts.downloaded}, {"conflicts", *conflicts}};
  if (!counts.skipped.empty()) report["skipped"] = std::move(counts.skipped);
  co_return report;
}

}  // namespace tandrel::cloud
