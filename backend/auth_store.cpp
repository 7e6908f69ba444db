#include "auth_store.hpp"

#include <stdexcept>

namespace tandrel::backend {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS sign_in_attempts(id TEXT PRIMARY KEY,proof_hash TEXT NOT NULL,"
    "expires_at INTEGER NOT NULL,approved_user TEXT,created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sign_in_attempts_expiry ON sign_in_attempts(expires_at);"
    "CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY,user_id TEXT NOT NULL,"
    "expires_at INTEGER NOT NULL,created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);"
    "CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions(expires_at)";

class SqliteAuthStore final : public AuthStore {
 public:
  explicit SqliteAuthStore(Database& db) : db_(db) {}

  Status init() {
    return db_.with([](Db& db) { return db.exec(kSchema); });
  }

  Status add_attempt(const AttemptRow& a, std::int64_t now) override {
    return db_.with([&](Db& db) -> Status {
      auto st = db.prepare("INSERT INTO sign_in_attempts VALUES(?1,?2,?3,NULL,?4)");
      if (!st) return st.failure();
      return st->bind(1, a.id).bind(2, a.proof_hash).bind(3, a.expires_at).bind(4, now).run();
    });
  }

  Result<std::int64_t> count_open_attempts(std::int64_t now) override {
    return db_.with([&](Db& db) -> Result<std::int64_t> {
      auto st = db.prepare("SELECT COUNT(*) FROM sign_in_attempts WHERE expires_at>?1");
      if (!st) return st.failure();
      st->bind(1, now);
      auto row = st->step();
      if (!row) return row.failure();
      return *row ? st->column_int(0) : 0;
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
  Database& db_;
};

}  // namespace

std::unique_ptr<AuthStore> sqlite_auth_store(Database& db) {
  auto store = std::make_unique<SqliteAuthStore>(db);
  if (auto st = store->init(); !st) throw std::runtime_error("sign-in tables: " + st.error());
  return store;
}

}  // namespace tandrel::backend
