#include "maker/sync_records.hpp"

#include <array>
#include <unordered_set>

#include "platform/json.hpp"

namespace tandrel::cloud {

namespace {

constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS user_sync_state(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,version INTEGER NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(user_id,kind,account,id));"
    "CREATE TABLE IF NOT EXISTS user_sync_cursor(user_id TEXT PRIMARY KEY,cursor INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS user_sync_outbox(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(user_id,kind,account,id));"
    "CREATE TABLE IF NOT EXISTS user_sync_conflicts(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,remote TEXT NOT NULL,PRIMARY KEY(user_id,kind,account,id));"
    "CREATE TABLE IF NOT EXISTS user_sync_refused(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,reason TEXT NOT NULL,PRIMARY KEY(user_id,kind,account,id))";

Result<std::optional<std::string>> single_text(Stmt& st) {
  auto row = st.step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace

Result<Stmt> keyed(Db& db, std::string_view sql, std::string_view user, const SyncKey& key) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  st->bind(1, user).bind(2, key.kind).bind(3, key.account_id).bind(4, key.id);
  return st;
}

Status run_keyed(Db& db, std::string_view sql, std::string_view user, const SyncKey& key,
                 std::optional<std::string_view> text) {
  auto st = keyed(db, sql, user, key);
  if (!st) return st.failure();
  if (text) st->bind(5, *text);
  return st->run();
}

std::string payload_text(const json& payload) { return jsonutil::canonical(payload); }

Status ensure_sync_tables(Db& db) { return db.exec(kTables); }

Result<std::vector<SnapshotEntry>> local_sync_snapshot(Db& db) {
  auto shops = list_records(db, "accounts");
  if (!shops) return shops.failure();
  std::unordered_set<std::string> live;
  for (const auto& shop : *shops)
    if (json_str(shop, "mode") == "live") live.insert(json_str(shop, "id"));

  std::vector<SnapshotEntry> out;
  for (std::string_view kind : synced_kinds()) {
    std::vector<json> listed;
    if (kind == "accounts") {
      listed = std::move(*shops);
    } else {
      auto bodies = list_records(db, kind);
      if (!bodies) return bodies.failure();
      listed = std::move(*bodies);
    }
    for (const auto& body : listed) {
      const std::string& owner = json_str(body, kind == "accounts" ? "id" : "accountId");
      if (!live.contains(owner)) continue;
      json form = normalize_sync_record(kind, body);
      form["accountId"] = owner;
      out.emplace_back(std::string(kind), std::move(form));
    }
  }
  return out;
}

Result<std::optional<SyncState>> read_sync_state(Db& db, std::string_view user, const SyncKey& key) {
  auto st = keyed(db, "SELECT version,payload FROM user_sync_state WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4",
                  user, key);
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<SyncState>{};
  SyncState state;
  state.version = st->column_int(0);
  state.text = st->column_text(1);
  state.payload = jsonutil::parse_or_discarded(state.text);
  if (state.payload.is_discarded()) return fail("同步记录损坏");
  return std::optional<SyncState>(std::move(state));
}

Result<std::optional<std::int64_t>> load_sync_cursor(Db& db, std::string_view user) {
  auto st = db.prepare("SELECT cursor FROM user_sync_cursor WHERE user_id=?1");
  if (!st) return st.failure();
  st->bind(1, user);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st->column_int(0));
}

Status store_sync_cursor(Db& db, std::string_view user, std::int64_t cursor) {
  auto st = db.prepare(
      "INSERT INTO user_sync_cursor VALUES(?1,?2) ON CONFLICT(user_id) DO UPDATE SET cursor=excluded.cursor");
  if (!st) return st.failure();
  return st->bind(1, user).bind(2, cursor).run();
}

Result<std::optional<std::string>> load_outbox_payload(Db& db, std::string_view user, const SyncKey& key) {
  auto st = keyed(db, "SELECT payload FROM user_sync_outbox WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4",
                  user, key);
  if (!st) return st.failure();
  return single_text(*st);
}

Status queue_outbox_payload(Db& db, std::string_view user, const SyncKey& key, std::string_view text) {
  return run_keyed(db,
                   "INSERT INTO user_sync_outbox VALUES(?1,?2,?3,?4,?5) ON CONFLICT(user_id,kind,account,id) DO "
                   "UPDATE SET payload=excluded.payload",
                   user, key, text);
}

Status drop_outbox_payload(Db& db, std::string_view user, const SyncKey& key) {
  return run_keyed(db, "DELETE FROM user_sync_outbox WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4", user, key);
}

Result<bool> has_conflict(Db& db, std::string_view user, const SyncKey& key) {
  auto st = keyed(
      db, "SELECT EXISTS(SELECT 1 FROM user_sync_conflicts WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4)",
      user, key);
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  return *row && st->column_int(0) != 0;
}

Status store_conflict(Db& db, std::string_view user, const SyncKey& key, std::string_view remote_text) {
  return run_keyed(db,
                   "INSERT INTO user_sync_conflicts VALUES(?1,?2,?3,?4,?5) ON CONFLICT(user_id,kind,account,id) DO "
                   "UPDATE SET remote=excluded.remote",
                   user, key, remote_text);
}

Result<std::int64_t> count_conflicts(Db& db, std::string_view user) {
  auto st = db.prepare("SELECT count(*) FROM user_sync_conflicts WHERE user_id=?1");
  if (!st) return st.failure();
  st->bind(1, user);
  auto row = st->step();
  if (!row) return row.failure();
  return *row ? st->column_int(0) : 0;
}

Status store_pull_refusal(Db& db, std::string_view user, const SyncKey& key, std::string_view reason) {
  return run_keyed(db,
                   "INSERT INTO user_sync_refused VALUES(?1,?2,?3,?4,?5) ON CONFLICT(user_id,kind,account,id) DO "
                   "UPDATE SET reason=excluded.reason",
                   user, key, reason);
}

Status drop_pull_refusal(Db& db, std::string_view user, const SyncKey& key) {
  return run_keyed(db, "DELETE FROM user_sync_refused WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4", user, key);
}

Result<json> standing_pull_refusals(Db& db, std::string_view user) {
  auto st = db.prepare("SELECT kind,account,id,reason FROM user_sync_refused WHERE user_id=?1 ORDER BY kind,account,id");
  if (!st) return st.failure();
  st->bind(1, user);
  json out = json::array();
  while (true) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.push_back(json{{"kind", st->column_text(0)},
                       {"accountId", st->column_text(1)},
                       {"id", st->column_text(2)},
                       {"error", st->column_text(3)}});
  }
  return out;
}

Result<std::vector<SyncKey>> agreed_present_keys(Db& db, std::string_view user) {
  auto st = db.prepare("SELECT kind,account,id FROM user_sync_state WHERE user_id=?1 AND payload!='null'");
  if (!st) return st.failure();
  st->bind(1, user);
  std::vector<SyncKey> out;
  while (true) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.push_back(SyncKey{st->column_text(0), st->column_text(1), st->column_text(2)});
  }
  return out;
}

}  // namespace tandrel::cloud
