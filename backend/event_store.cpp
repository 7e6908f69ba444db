/*
 * Keeps usage events in one SQLite table, reached through a Database it borrows. The factory at
 * the end creates the table before it hands out the store, so add and count can count on it being
 * there.
 */
#include "event_store.hpp"

#include "platform/json.hpp"

namespace tandrel::backend {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS usage_events(user_id TEXT NOT NULL,id TEXT NOT NULL,body TEXT NOT NULL,"
    "received_at INTEGER NOT NULL,PRIMARY KEY(user_id,id))";

class SqliteEventStore final : public EventStore {
 public:
  explicit SqliteEventStore(Database& db) : db_(db) {}

  Status init() {
    return db_.with([](Db& db) { return db.exec(kSchema); });
  }

  Status add(const std::string& user, const std::vector<json>& events, std::int64_t now) override {
    return db_.with([&](Db& db) -> Status {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      for (const auto& event : events) {
        // A pair already stored, or met earlier in the same batch, is skipped without an error:
        // the first body and received_at stay, and the rest of the batch goes on.
        auto st = db.prepare("INSERT INTO usage_events VALUES(?1,?2,?3,?4) ON CONFLICT(user_id,id) DO NOTHING");
        if (!st) return tx->abort(st.error());
        // at and get throw for an event without a string id, so that has to be checked before add.
        st->bind(1, user).bind(2, event.at("id").get<std::string>()).bind(3, jsonutil::canonical(event)).bind(4, now);
        if (auto r = st->run(); !r) return tx->abort(r.error());
      }
      return tx->commit();
    });
  }

  Result<std::int64_t> count(const std::string& user) override {
    return db_.with([&](Db& db) -> Result<std::int64_t> {
      auto st = db.prepare("SELECT count(*) FROM usage_events WHERE user_id=?1");
      if (!st) return st.failure();
      st->bind(1, user);
      auto row = st->step();
      if (!row) return row.failure();
      return *row ? st->column_int(0) : 0;
    });
  }

 private:
  // Borrowed, so the Database must outlive the store.
  Database& db_;
};

}  // namespace

std::unique_ptr<EventStore> sqlite_event_store(Database& db) {
  auto store = std::make_unique<SqliteEventStore>(db);
  if (auto st = store->init(); !st) throw std::runtime_error("usage events table: " + st.error());
  return store;
}

}  // namespace tandrel::backend
