#include "sync_store.hpp"

#include "platform/json.hpp"

namespace tandrel::backend {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS sync_records(user_id TEXT NOT NULL,kind TEXT NOT NULL,account TEXT NOT NULL,"
    "id TEXT NOT NULL,version INTEGER NOT NULL,deleted INTEGER NOT NULL,data TEXT NOT NULL,seq INTEGER NOT NULL,"
    "PRIMARY KEY(user_id,kind,account,id));"
    "CREATE INDEX IF NOT EXISTS sync_records_by_seq ON sync_records(user_id,seq);"
    "CREATE TABLE IF NOT EXISTS sync_sequence(user_id TEXT PRIMARY KEY,seq INTEGER NOT NULL)";

constexpr std::string_view kColumns = "kind,account,id,version,deleted,data,seq";

CloudRecord read_row(Stmt& st) {
  CloudRecord r;
  r.key = cloud::SyncKey{st.column_text(0), st.column_text(1), st.column_text(2)};
  r.version = st.column_int(3);
  r.deleted = st.column_int(4) != 0;
  r.data = r.deleted ? json() : json::parse(st.column_text(5), nullptr, false);
  if (r.data.is_discarded()) r.data = json::object();
  r.seq = st.column_int(6);
  return r;
}

class SqliteSyncStore final : public SyncStore {
 public:
  explicit SqliteSyncStore(Database& db) : db_(db) {}

  Status init() {
    return db_.with([](Db& db) { return db.exec(kSchema); });
  }

  Result<SyncPage> changes(const std::string& user, std::int64_t after, std::int64_t limit) override {
    return db_.with([&](Db& db) -> Result<SyncPage> {
      auto st = db.prepare("SELECT " + std::string(kColumns) +
                           " FROM sync_records WHERE user_id=?1 AND seq>?2 ORDER BY seq LIMIT ?3");
      if (!st) return st.failure();
      // One more than asked tells whether a further page follows.
      st->bind(1, user).bind(2, after).bind(3, limit + 1);
      SyncPage page;
      page.next_cursor = after;
      while (true) {
        auto row = st->step();
        if (!row) return row.failure();
        if (!*row) break;
        if (static_cast<std::int64_t>(page.records.size()) == limit) {
          page.has_more = true;
          break;
        }
        page.records.push_back(read_row(*st));
        page.next_cursor = page.records.back().seq;
      }
      return page;
    });
  }

  Result<SyncWrite> write(const std::string& user, const cloud::SyncKey& key, std::int64_t expected,
                          const json& data) override {
    return db_.with([&](Db& db) -> Result<SyncWrite> {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      auto current = find(db, user, key);
      if (!current) return tx->abort(current.error());
      const std::int64_t version = *current ? (*current)->version : 0;
      if (expected != version) return SyncWrite{SyncWrite::kConflict, std::move(*current)};

      const bool deleting = data.is_null();
      if (*current && (*current)->deleted == deleting &&
          (deleting || jsonutil::canonical((*current)->data) == jsonutil::canonical(data)))
        return SyncWrite{SyncWrite::kUpdated, std::move(*current)};

      auto seq = next_seq(db, user);
      if (!seq) return tx->abort(seq.error());
      CloudRecord record{key, version + 1, deleting, data, *seq};
      auto st = db.prepare(
          "INSERT INTO sync_records VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(user_id,kind,account,id) DO UPDATE "
          "SET version=excluded.version,deleted=excluded.deleted,data=excluded.data,seq=excluded.seq");
      if (!st) return tx->abort(st.error());
      st->bind(1, user).bind(2, key.kind).bind(3, key.account_id).bind(4, key.id).bind(5, record.version);
      st->bind(6, std::int64_t{deleting ? 1 : 0}).bind(7, jsonutil::canonical(data)).bind(8, record.seq);
      if (auto r = st->run(); !r) return tx->abort(r.error());
      if (auto c = tx->commit(); !c) return c.failure();
      return SyncWrite{*current ? SyncWrite::kUpdated : SyncWrite::kCreated, std::move(record)};
    });
  }

 private:
  static Result<std::optional<CloudRecord>> find(Db& db, const std::string& user, const cloud::SyncKey& key) {
    auto st = db.prepare("SELECT " + std::string(kColumns) +
                         " FROM sync_records WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4");
    if (!st) return st.failure();
    st->bind(1, user).bind(2, key.kind).bind(3, key.account_id).bind(4, key.id);
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return std::optional<CloudRecord>{};
    return std::optional<CloudRecord>(read_row(*st));
  }

  static Result<std::int64_t> next_seq(Db& db, const std::string& user) {
    auto st = db.prepare(
        "INSERT INTO sync_sequence VALUES(?1,1) ON CONFLICT(user_id) DO UPDATE SET seq=seq+1 RETURNING seq");
    if (!st) return st.failure();
    st->bind(1, user);
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return fail("no sequence");
    const std::int64_t seq = st->column_int(0);
    // RETURNING rows are produced before the statement completes.
    if (auto done = st->step(); !done) return done.failure();
    return seq;
  }

  Database& db_;
};

}  // namespace

json record_json(const CloudRecord& record) {
  return json{{"kind", record.key.kind},   {"accountId", record.key.account_id},
              {"id", record.key.id},       {"version", record.version},
              {"deleted", record.deleted}, {"data", record.deleted ? json() : record.data}};
}

std::unique_ptr<SyncStore> sqlite_sync_store(Database& db) {
  auto store = std::make_unique<SqliteSyncStore>(db);
  if (auto st = store->init(); !st) throw std::runtime_error("sync tables: " + st.error());
  return store;
}

}  // namespace tandrel::backend
