#include "maker/sync_conflicts.hpp"

#include <vector>

#include "maker/product_auth.hpp"
#include "maker/sync_apply.hpp"
#include "platform/json.hpp"

namespace tandrel::cloud {

namespace {

void drop_photo(json& side) {
  if (side.is_object()) side.erase("photoData");
}

Result<std::string> load_sync_conflict_remote(Db& db, std::string_view user, const SyncKey& key) {
  auto st = keyed(db, "SELECT remote FROM user_sync_conflicts WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4",
                  user, key);
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail("记录不存在");
  return st->column_text(0);
}

ActionResult resolve_locked(service::State& state, const json& payload) {
  auto session = product_auth::current_session(state.store());
  if (!session) return session.failure();
  if (!*session) return fail("请先登录");
  const std::string& user = (*session)->user_id;
  auto key = parse_sync_key(payload);
  if (!key) return key.failure();
  const std::string& choice = json_str(payload, "choice");
  if (choice != "local" && choice != "cloud") return fail("请选择保留哪一端");

  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  Db& db = guard->db();
  if (auto st = ensure_sync_tables(db); !st) return st.failure();
  auto text = load_sync_conflict_remote(db, user, *key);
  if (!text) return fail("冲突已处理，请刷新");
  json remote = jsonutil::parse_or_discarded(*text);
  if (remote.is_discarded()) return fail("冲突记录无效");
  json local = local_sync_payload(db, *key);
  auto version = remote.is_object() ? jsonutil::int_member(remote, "version") : std::nullopt;
  if (!version) return fail("冲突版本无效");

  auto sp = Savepoint::begin(db, "resolve_conflict");
  if (!sp) return sp.failure();
  auto chosen = apply_conflict_choice(choice, db, user, *key, *version, local, remote);
  if (!chosen) return sp->abort(chosen.error());
  if (auto st = sp->release(); !st) return st.failure();
  return chosen;
}

}  // namespace

json build_conflict_record(Db& db, const SyncKey& key, std::string_view remote_text) {
  json remote = jsonutil::parse_or_discarded(remote_text);
  json cloud = nullptr;
  if (remote.is_object() && remote.contains("data")) cloud = remote["data"];
  json local = local_sync_payload(db, key);
  drop_photo(local);
  drop_photo(cloud);
  return json{{"kind", key.kind}, {"accountId", key.account_id}, {"id", key.id}, {"local", std::move(local)},
              {"cloud", std::move(cloud)}};
}

ActionResult list_sync_conflicts(service::State& state) {
  auto session = product_auth::current_session(state.store());
  if (!session) return session.failure();
  if (!*session) return json::array();
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  Db& db = guard->db();
  if (auto st = ensure_sync_tables(db); !st) return st.failure();
  auto st = db.prepare("SELECT kind,account,id,remote FROM user_sync_conflicts WHERE user_id=?1 LIMIT 100");
  if (!st) return st.failure();
  st->bind(1, (*session)->user_id);
  std::vector<std::pair<SyncKey, std::string>> rows;
  while (true) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    rows.emplace_back(SyncKey{st->column_text(0), st->column_text(1), st->column_text(2)}, st->column_text(3));
  }
  json out = json::array();
  for (const auto& [key, remote] : rows) out.push_back(build_conflict_record(db, key, remote));
  return out;
}

ActionResult apply_conflict_choice(std::string_view choice, Db& db, std::string_view user, const SyncKey& key,
                                   std::int64_t version, const json& local, const json& remote) {
  if (choice == "cloud") {
    if (auto st = drop_outbox_payload(db, user, key); !st) return st.failure();
    // With the local content agreed at the cloud's version, the pulled record
    // applies like any clean pull.
    if (auto st = record_cloud_write(db, user, key, version, local); !st) return st.failure();
    auto applied = apply_remote_record(db, user, remote);
    if (!applied) return applied.failure();
    return json{{"ok", true}};
  }
  json payload = nullptr;
  auto deleted = remote.find("deleted");
  if (deleted == remote.end() || !deleted->is_boolean() || !deleted->get<bool>()) {
    auto data = remote.find("data");
    payload = normalize_sync_record(key.kind, data != remote.end() ? *data : json());
  }
  if (auto st = record_cloud_write(db, user, key, version, payload); !st) return st.failure();
  return json{{"ok", true}};
}

Task<ActionResult> resolve_sync_conflict(service::State& state, json payload) {
  auto lock = co_await state.op_lock().lock();
  co_return resolve_locked(state, payload);
}

}  // namespace tandrel::cloud
