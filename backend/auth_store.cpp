#include "auth_store.hpp"

#include <algorithm>
#include <stdexcept>

namespace tandrel::backend {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS sign_in_attempts(id TEXT PRIMARY KEY,proof_hash TEXT NOT NULL,"
    "expires_at INTEGER NOT NULL,approved_user TEXT,created_at INTEGER NOT NULL,sender TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS sign_in_attempts_expiry ON sign_in_attempts(expires_at);"
    "CREATE INDEX IF NOT EXISTS sign_in_attempts_age ON sign_in_attempts(created_at);"
    "CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY,user_id TEXT NOT NULL,"
    "expires_at INTEGER NOT NULL,created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);"
    "CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions(expires_at)";

class SqliteAuthStore final : public AuthStore {
 public:
  explicit SqliteAuthStore(Database& db) : db_(db) {}

  Status init() {
    return db_.with([](Db& db) -> Status {
      if (auto st = db.exec(kSchema); !st) return st;
      // A data folder from before attempts named their sender.
      auto has = db.prepare("SELECT 1 FROM pragma_table_info('sign_in_attempts') WHERE name='sender'");
      if (!has) return has.failure();
      auto row = has->step();
      if (!row) return row.failure();
      if (!*row) {
        if (auto st = db.exec("ALTER TABLE sign_in_attempts ADD COLUMN sender TEXT NOT NULL DEFAULT ''"); !st)
          return st;
      }
      return db.exec("CREATE INDEX IF NOT EXISTS sign_in_attempts_sender ON sign_in_attempts(sender,created_at)");
    });
  }

  Status add_attempt(const AttemptRow& a, std::int64_t now) override {
    return db_.with([&](Db& db) -> Status { return insert(db, a, "", now); });
  }

  Result<bool> open_attempt(const AttemptRow& a, const std::string& sender, std::int64_t now,
                            const AttemptLimits& limits) override {
    return db_.with([&](Db& db) -> Result<bool> {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      auto expired = db.prepare("DELETE FROM sign_in_attempts WHERE expires_at<=?1");
      if (!expired) return tx->abort(expired.error());
      if (auto r = expired->bind(1, now).run(); !r) return tx->abort(r.error());

      auto mine = make_room(db, "WHERE sender=?1", sender, limits.per_sender);
      if (!mine) return tx->abort(mine.error());
      auto all = *mine ? make_room(db, "", sender, limits.total) : Result<bool>(false);
      if (!all) return tx->abort(all.error());
      if (!*mine || !*all) {
        if (auto r = tx->rollback(); !r) return r.failure();
        return false;
      }
      if (auto r = insert(db, a, sender, now); !r) return tx->abort(r.error());
      if (auto c = tx->commit(); !c) return c.failure();
      return true;
    });
  }

  Result<std::optional<AttemptRow>> find_attempt(const std::string& id) override {
    return db_.with([&](Db& db) -> Result<std::optional<AttemptRow>> {
      auto st = db.prepare("SELECT id,proof_hash,expires_at,approved_user FROM sign_in_attempts WHERE id=?1");
      if (!st) return st.failure();
      st->bind(1, id);
      auto row = st->step();
      if (!row) return row.failure();
      if (!*row) return std::optional<AttemptRow>{};
      AttemptRow a{st->column_text(0), st->column_text(1), st->column_int(2), std::nullopt};
      if (!st->column_is_null(3)) a.approved_user = st->column_text(3);
      return std::optional<AttemptRow>(std::move(a));
    });
  }

  Result<bool> approve_attempt(const std::string& id, const std::string& user_id, std::int64_t now) override {
    return db_.with([&](Db& db) -> Result<bool> {
      auto st = db.prepare("UPDATE sign_in_attempts SET approved_user=?2 WHERE id=?1 AND expires_at>?3");
      if (!st) return st.failure();
      if (auto r = st->bind(1, id).bind(2, user_id).bind(3, now).run(); !r) return r.failure();
      return db.changes() == 1;
    });
  }

  Result<bool> consume_into_session(const std::string& attempt_id, const SessionRow& s, std::int64_t now) override {
    return db_.with([&](Db& db) -> Result<bool> {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      auto del = db.prepare("DELETE FROM sign_in_attempts WHERE id=?1 AND approved_user=?2");
      if (!del) return tx->abort(del.error());
      if (auto r = del->bind(1, attempt_id).bind(2, s.user_id).run(); !r) return tx->abort(r.error());
      if (db.changes() != 1) {
        if (auto r = tx->rollback(); !r) return r.failure();
        return false;
      }
      auto ins = db.prepare("INSERT INTO sessions VALUES(?1,?2,?3,?4)");
      if (!ins) return tx->abort(ins.error());
      if (auto r = ins->bind(1, s.token_hash).bind(2, s.user_id).bind(3, s.expires_at).bind(4, now).run(); !r)
        return tx->abort(r.error());
      if (auto c = tx->commit(); !c) return c.failure();
      return true;
    });
  }

  Result<std::optional<SessionRow>> find_session(const std::string& token_hash) override {
    // Every bearer request asks this: a read beside the writer, on a kept statement.
    return db_.read([&](Db& db) -> Result<std::optional<SessionRow>> {
      auto st = db_.prepare(db, "SELECT user_id,expires_at FROM sessions WHERE token_hash=?1");
      if (!st) return st.failure();
      st->bind(1, token_hash);
      auto row = st->step();
      if (!row) return row.failure();
      if (!*row) return std::optional<SessionRow>{};
      return std::optional<SessionRow>(SessionRow{token_hash, st->column_text(0), st->column_int(1)});
    });
  }

  Status remove_session(const std::string& token_hash) override {
    return db_.with([&](Db& db) -> Status {
      auto st = db.prepare("DELETE FROM sessions WHERE token_hash=?1");
      if (!st) return st.failure();
      return st->bind(1, token_hash).run();
    });
  }

  Status prune(std::int64_t now) override {
    return db_.with([&](Db& db) -> Status {
      for (const char* sql : {"DELETE FROM sign_in_attempts WHERE expires_at<=?1", "DELETE FROM sessions WHERE expires_at<=?1"}) {
        auto st = db.prepare(sql);
        if (!st) return st.failure();
        if (auto r = st->bind(1, now).run(); !r) return r;
      }
      return {};
    });
  }

 private:
  static Status insert(Db& db, const AttemptRow& a, const std::string& sender, std::int64_t now) {
    auto st = db.prepare("INSERT INTO sign_in_attempts(id,proof_hash,expires_at,approved_user,created_at,sender) "
                         "VALUES(?1,?2,?3,NULL,?4,?5)");
    if (!st) return st.failure();
    return st->bind(1, a.id).bind(2, a.proof_hash).bind(3, a.expires_at).bind(4, now).bind(5, sender).run();
  }

  // Leaves the attempts `where` selects (?1: the sender) one below `limit`,
  // the oldest unapproved going first; false when that is not enough.
  static Result<bool> make_room(Db& db, const std::string& where, const std::string& sender, std::int64_t limit) {
    auto count = db.prepare("SELECT COUNT(*) FROM sign_in_attempts " + where);
    if (!count) return count.failure();
    if (!where.empty()) count->bind(1, sender);
    auto row = count->step();
    if (!row) return row.failure();
    const std::int64_t over = (*row ? count->column_int(0) : 0) - std::max<std::int64_t>(limit, 1) + 1;
    if (over <= 0) return true;
    const std::string unapproved = where.empty() ? "WHERE approved_user IS NULL" : where + " AND approved_user IS NULL";
    auto drop = db.prepare("DELETE FROM sign_in_attempts WHERE rowid IN (SELECT rowid FROM sign_in_attempts " +
                           unapproved + " ORDER BY created_at,rowid LIMIT ?2)");
    if (!drop) return drop.failure();
    if (!where.empty()) drop->bind(1, sender);
    if (auto r = drop->bind(2, over).run(); !r) return r.failure();
    return db.changes() == over;
  }

  Database& db_;
};

}  // namespace

std::unique_ptr<AuthStore> sqlite_auth_store(Database& db) {
  auto store = std::make_unique<SqliteAuthStore>(db);
  if (auto st = store->init(); !st) throw std::runtime_error("sign-in tables: " + st.error());
  return store;
}

}  // namespace tandrel::backend
