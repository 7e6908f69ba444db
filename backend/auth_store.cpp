#include "auth_store.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "network.hpp"

namespace tandrel::backend {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS sign_in_attempts(id TEXT PRIMARY KEY,proof_hash TEXT NOT NULL,"
    "expires_at INTEGER NOT NULL,approved_user TEXT,created_at INTEGER NOT NULL,sender TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS sign_in_attempts_expiry ON sign_in_attempts(expires_at);"
    "CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY,user_id TEXT NOT NULL,"
    "expires_at INTEGER NOT NULL,created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);"
    "CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions(expires_at)";

// The open attempts each network and each sender holds, and all of them, kept
// by triggers in the transaction that changes an attempt (the operator's
// approval runs in another process), so a full table finds who gives way from
// an index instead of counting every attempt. `oldest_open`: created_at of the
// holder's oldest unapproved attempt, NULL when it has none that may give way.
constexpr std::string_view kHoldersSchema =
    "DROP INDEX IF EXISTS sign_in_attempts_age;"
    "DROP INDEX IF EXISTS sign_in_attempts_sender;"
    "DROP INDEX IF EXISTS sign_in_networks_rank;"
    "DROP INDEX IF EXISTS sign_in_senders_rank;"
    "CREATE INDEX IF NOT EXISTS sign_in_attempts_open_network ON sign_in_attempts(network,created_at) "
    "WHERE approved_user IS NULL;"
    "CREATE INDEX IF NOT EXISTS sign_in_attempts_open_sender ON sign_in_attempts(network,sender,created_at) "
    "WHERE approved_user IS NULL;"
    "CREATE TABLE IF NOT EXISTS sign_in_networks(network TEXT PRIMARY KEY,held INTEGER NOT NULL,"
    "oldest_open INTEGER) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS sign_in_networks_giving_way ON sign_in_networks(held DESC,oldest_open DESC) "
    "WHERE oldest_open IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS sign_in_senders(network TEXT NOT NULL,sender TEXT NOT NULL,held INTEGER NOT NULL,"
    "oldest_open INTEGER,PRIMARY KEY(network,sender)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS sign_in_senders_giving_way ON sign_in_senders(network,held DESC,oldest_open DESC) "
    "WHERE oldest_open IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS sign_in_total(held INTEGER NOT NULL);";

// The two holders of the attempt `row` ("new" or "old"): the table, its key
// columns, their values from `row`, and the condition that selects the
// holder's attempts.
struct Holder {
  std::string table, key, values, attempts;
};
std::vector<Holder> holders_of(const std::string& row) {
  const std::string network = "network=" + row + ".network";
  return {{"sign_in_networks", "network", row + ".network", network},
          {"sign_in_senders", "network,sender", row + ".network," + row + ".sender",
           network + " AND sender=" + row + ".sender"}};
}

std::string oldest_open_of(const Holder& h) {
  return "(SELECT MIN(created_at) FROM sign_in_attempts WHERE " + h.attempts + " AND approved_user IS NULL)";
}

// Made again at every open, like the counts below, so they are always this
// build's.
std::string holders_triggers() {
  std::string opened, closed, approved;
  for (const auto& h : holders_of("new")) {
    opened += "INSERT INTO " + h.table + "(" + h.key + ",held,oldest_open) VALUES(" + h.values +
              ",1,CASE WHEN new.approved_user IS NULL THEN new.created_at END) ON CONFLICT(" + h.key +
              ") DO UPDATE SET held=held+1,"
              "oldest_open=COALESCE(MIN(oldest_open,excluded.oldest_open),oldest_open,excluded.oldest_open);";
    approved += "UPDATE " + h.table + " SET oldest_open=" + oldest_open_of(h) + " WHERE " + h.attempts + ";";
  }
  for (const auto& h : holders_of("old"))
    closed += "UPDATE " + h.table +
              " SET held=held-1,oldest_open=CASE WHEN old.approved_user IS NULL AND old.created_at<=oldest_open THEN " +
              oldest_open_of(h) + " ELSE oldest_open END WHERE " + h.attempts + ";DELETE FROM " + h.table +
              " WHERE " + h.attempts + " AND held<=0;";
  return "DROP TRIGGER IF EXISTS sign_in_attempts_opened;DROP TRIGGER IF EXISTS sign_in_attempts_closed;"
         "DROP TRIGGER IF EXISTS sign_in_attempts_approved;"
         "CREATE TRIGGER sign_in_attempts_opened AFTER INSERT ON sign_in_attempts BEGIN " + opened +
         "UPDATE sign_in_total SET held=held+1; END;"
         "CREATE TRIGGER sign_in_attempts_closed AFTER DELETE ON sign_in_attempts BEGIN " +
         closed +
         "UPDATE sign_in_total SET held=held-1; END;"
         "CREATE TRIGGER sign_in_attempts_approved AFTER UPDATE OF approved_user ON sign_in_attempts "
         "BEGIN " +
         approved + " END;";
}

// Counted afresh at every start of the server or a command, so holders kept by
// an older build, or by none, are right again.
constexpr std::string_view kHoldersCount =
    "DELETE FROM sign_in_networks;DELETE FROM sign_in_senders;DELETE FROM sign_in_total;"
    "INSERT INTO sign_in_total(held) SELECT COUNT(*) FROM sign_in_attempts;"
    "INSERT INTO sign_in_networks(network,held,oldest_open) SELECT network,COUNT(*),"
    "MIN(CASE WHEN approved_user IS NULL THEN created_at END) FROM sign_in_attempts GROUP BY network;"
    "INSERT INTO sign_in_senders(network,sender,held,oldest_open) SELECT network,sender,COUNT(*),"
    "MIN(CASE WHEN approved_user IS NULL THEN created_at END) FROM sign_in_attempts GROUP BY network,sender";

// Adds `column` to the attempts of a data folder from before it existed.
Status add_column(Db& db, std::string_view column) {
  auto has = db.prepare("SELECT 1 FROM pragma_table_info('sign_in_attempts') WHERE name=?1");
  if (!has) return has.failure();
  has->bind(1, column);
  auto row = has->step();
  if (!row) return row.failure();
  if (*row) return {};
  return db.exec("ALTER TABLE sign_in_attempts ADD COLUMN " + std::string(column) + " TEXT NOT NULL DEFAULT ''");
}

class SqliteAuthStore final : public AuthStore {
 public:
  explicit SqliteAuthStore(Database& db) : db_(db) {}

  Status init() {
    return db_.with([](Db& db) -> Status {
      if (auto st = db.exec(kSchema); !st) return st;
      // A data folder from before attempts named their sender and network;
      // its open attempts all count as the one network "" until they expire.
      for (std::string_view column : {"sender", "network"})
        if (auto st = add_column(db, column); !st) return st;
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      for (const std::string& sql : {std::string(kHoldersSchema), holders_triggers(), std::string(kHoldersCount)})
        if (auto st = db.exec(sql); !st) return tx->abort(st.error());
      return tx->commit();
    });
  }

  Status add_attempt(const AttemptRow& a, std::int64_t now) override {
    return db_.with([&](Db& db) -> Status { return insert(db, a, {}, now); });
  }

  Result<bool> open_attempt(const AttemptRow& a, const AttemptSender& from, std::int64_t now,
                            const AttemptLimits& limits) override {
    return db_.with([&](Db& db) -> Result<bool> {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      auto expired = db_.prepare(db, "DELETE FROM sign_in_attempts WHERE expires_at<=?1");
      if (!expired) return tx->abort(expired.error());
      if (auto r = expired->bind(1, now).run(); !r) return tx->abort(r.error());

      auto room = room_for(db, from, limits);
      if (!room) return tx->abort(room.error());
      if (!*room) {
        if (auto r = tx->rollback(); !r) return r.failure();
        return false;
      }
      if (auto r = insert(db, a, from, now); !r) return tx->abort(r.error());
      if (auto c = tx->commit(); !c) return c.failure();
      return true;
    });
  }

  Result<std::optional<AttemptRow>> find_attempt(const std::string& id) override {
    // A poll or the callback page reads beside the writer: a flood of starts
    // holding it does not hold them up.
    return db_.read([&](Db& db) -> Result<std::optional<AttemptRow>> {
      auto st = db_.prepare(db, "SELECT id,proof_hash,expires_at,approved_user FROM sign_in_attempts WHERE id=?1");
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
      // Expired sessions go with the commit that opens one, not one of their own.
      auto expired = db_.prepare(db, "DELETE FROM sessions WHERE expires_at<=?1");
      if (!expired) return tx->abort(expired.error());
      if (auto r = expired->bind(1, now).run(); !r) return tx->abort(r.error());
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

 private:
  Status insert(Db& db, const AttemptRow& a, const AttemptSender& from, std::int64_t now) {
    auto st = db_.prepare(db, "INSERT INTO sign_in_attempts(id,proof_hash,expires_at,approved_user,created_at,sender,"
                              "network) VALUES(?1,?2,?3,NULL,?4,?5,?6)");
    if (!st) return st.failure();
    return st->bind(1, a.id)
        .bind(2, a.proof_hash)
        .bind(3, a.expires_at)
        .bind(4, now)
        .bind(5, from.sender)
        .bind(6, from.network)
        .run();
  }

  using Params = std::vector<std::string_view>;

  // The kept statement `sql` with `params` bound to ?1, ?2...
  Result<CachedStmt> statement(Db& db, const std::string& sql, const Params& params) {
    auto st = db_.prepare(db, sql);
    if (!st) return st.failure();
    int i = 0;
    for (std::string_view p : params) st->bind(++i, p);
    return st;
  }

  // The one number `sql` reads, 0 for no row.
  Result<std::int64_t> number(Db& db, const std::string& sql, const Params& params = {}) {
    auto st = statement(db, sql, params);
    if (!st) return st.failure();
    auto row = st->step();
    if (!row) return row.failure();
    return *row ? st->column_int(0) : 0;
  }

  // Drops attempts, if need be, so that `from` may open one within `limits`;
  // false when one that would have to go is approved.
  Result<bool> room_for(Db& db, const AttemptSender& from, const AttemptLimits& limits) {
    auto mine = number(db, "SELECT held FROM sign_in_senders WHERE network=?1 AND sender=?2",
                       {from.network, from.sender});
    if (!mine) return mine.failure();
    for (auto over = *mine - std::max<std::int64_t>(limits.per_sender, 1) + 1; over > 0; --over) {
      auto dropped = drop_oldest_open(db, "network=?1 AND sender=?2", {from.network, from.sender});
      if (!dropped || !*dropped) return dropped;
    }
    auto all = number(db, "SELECT held FROM sign_in_total");
    if (!all) return all.failure();
    for (auto over = *all - std::max<std::int64_t>(limits.total, 1) + 1; over > 0; --over) {
      auto network = giving_way(db, "sign_in_networks", "network", "", {}, from.network);
      if (!network) return network.failure();
      if (!*network) return false;
      auto sender = giving_way(db, "sign_in_senders", "sender", "network=?1 AND ", {**network},
                               **network == from.network ? std::optional<std::string>(from.sender) : std::nullopt);
      if (!sender) return sender.failure();
      if (!*sender) return false;
      auto dropped = drop_oldest_open(db, "network=?1 AND sender=?2", {**network, **sender});
      if (!dropped || !*dropped) return dropped;
    }
    return true;
  }

  // The holder (`key` of `table`, among those `scope` selects with `scope_params`)
  // that gives way: the one holding most that has an unapproved attempt,
  // else none; among equals the one whose waiting began last, so an attempt
  // that has waited never goes for a newcomer of equal standing. `own`, the
  // starter's, goes instead when the new attempt would make it hold as many.
  Result<std::optional<std::string>> giving_way(Db& db, std::string_view table, std::string_view key,
                                                std::string_view scope, const Params& scope_params,
                                                const std::optional<std::string>& own) {
    const std::string holders = std::string(table) + " WHERE " + std::string(scope);
    auto top = statement(db, "SELECT " + std::string(key) + ",held FROM " + holders +
                                 "oldest_open IS NOT NULL ORDER BY held DESC,oldest_open DESC LIMIT 1",
                         scope_params);
    if (!top) return top.failure();
    auto row = top->step();
    if (!row) return row.failure();
    if (!*row) return std::optional<std::string>{};
    std::string most = top->column_text(0);
    const std::int64_t most_held = top->column_int(1);
    if (!own || *own == most) return std::optional<std::string>(std::move(most));
    Params own_params = scope_params;
    own_params.push_back(*own);
    auto own_held = number(db, "SELECT held FROM " + holders + std::string(key) + "=?" +
                                   std::to_string(own_params.size()) + " AND oldest_open IS NOT NULL",
                           own_params);
    if (!own_held) return own_held.failure();
    if (*own_held > 0 && *own_held + 1 >= most_held) return own;
    return std::optional<std::string>(std::move(most));
  }

  // Drops the oldest unapproved attempt of those `where` selects; false when
  // there is none.
  Result<bool> drop_oldest_open(Db& db, std::string_view where, const Params& params) {
    auto drop = statement(db, "DELETE FROM sign_in_attempts WHERE rowid=(SELECT rowid FROM sign_in_attempts WHERE " +
                                  std::string(where) + " AND approved_user IS NULL ORDER BY created_at,rowid LIMIT 1)",
                          params);
    if (!drop) return drop.failure();
    if (auto r = drop->run(); !r) return r.failure();
    return db.changes() == 1;
  }

  Database& db_;
};

}  // namespace

AttemptSender attempt_sender(std::string_view peer) { return {client_group(peer), site_group(peer)}; }

std::unique_ptr<AuthStore> sqlite_auth_store(Database& db) {
  auto store = std::make_unique<SqliteAuthStore>(db);
  if (auto st = store->init(); !st) throw std::runtime_error("sign-in tables: " + st.error());
  return store;
}

}  // namespace tandrel::backend
