/*
 * Keeps each user as one row: the profile as JSON text, with its times also in columns of their
 * own. Lookups go through `db_.read`, while creating the table, inserting and updating go through
 * `db_.with`; the private `read()` serves both by working on the handle its caller was given.
 * `ensure()` tries `find()` before it writes, and `update()` is `update_if()` with nothing
 * expected. The table has to exist before any of these run, so the factory creates it before
 * handing the store out.
 */
#include "user_store.hpp"

#include "platform/json.hpp"

namespace tandrel::backend {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY,profile TEXT NOT NULL,created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)";

// Invalid UTF-8 in a profile is stored as the replacement character; with the library's default
// handler this call would throw instead.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

class SqliteUserStore final : public UserStore {
 public:
  explicit SqliteUserStore(Database& db) : db_(db) {}

  Status init() {
    return db_.with([](Db& db) { return db.exec(kSchema); });
  }

  Result<std::optional<json>> find(const std::string& user_id) override {
    return db_.read([&](Db& db) { return read(db, user_id); });
  }

  Result<json> ensure(const std::string& user_id, std::int64_t now) override {
    // Nearly always the user is there already: a read, without the writer.
    auto found = find(user_id);
    if (!found) return found.failure();
    if (*found) return std::move(**found);
    return db_.with([&](Db& db) -> Result<json> {
      // Another caller may have added the row since `find()` looked. The conflict clause then
      // leaves that row alone, and the read below answers whichever profile is stored. ?3 fills
      // both time columns.
      auto st = db.prepare("INSERT INTO users VALUES(?1,?2,?3,?3) ON CONFLICT(id) DO NOTHING");
      if (!st) return st.failure();
      if (auto r = st->bind(1, user_id).bind(2, dump(new_user_profile(user_id, now))).bind(3, now).run(); !r)
        return r.failure();
      auto user = read(db, user_id);
      if (!user) return user.failure();
      if (!*user) return fail("user vanished");
      return std::move(**user);
    });
  }

  Result<json> update(const std::string& user_id, const json& changes, std::int64_t now) override {
    // An empty `expected` gives the comparing loop nothing to check, so `conflict` stays false and
    // the user answered is the one just written.
    auto r = update_if(user_id, json::object(), changes, now);
    if (!r) return r.failure();
    return std::move(r->user);
  }

  Result<Guarded> update_if(const std::string& user_id, const json& expected, const json& changes,
                            std::int64_t now) override {
    return db_.with([&](Db& db) -> Result<Guarded> {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      auto user = read(db, user_id);
      if (!user) return tx->abort(user.error());
      if (!*user) return tx->abort("no such user");
      json profile = std::move(**user);
      for (auto it = expected.begin(); it != expected.end(); ++it) {
        auto held = profile.find(it.key());
        // With {"phoneVerified":false} expected and true stored, the loop stops here and answers
        // the profile before any change is applied to it.
        if (!jsonutil::same(held == profile.end() ? json() : *held, *it)) {
          if (auto c = tx->commit(); !c) return c.failure();
          return Guarded{std::move(profile), true};
        }
      }
      for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.key() != "id") profile[it.key()] = *it;
      }
      // Set after the caller's changes, so an `updatedAt` among them is overwritten and the
      // profile agrees with the column.
      profile["updatedAt"] = now;
      auto st = db.prepare("UPDATE users SET profile=?2,updated_at=?3 WHERE id=?1");
      if (!st) return tx->abort(st.error());
      if (auto r = st->bind(1, user_id).bind(2, dump(profile)).bind(3, now).run(); !r) return tx->abort(r.error());
      if (auto c = tx->commit(); !c) return c.failure();
      return Guarded{std::move(profile), false};
    });
  }

 private:
  Result<std::optional<json>> read(Db& db, const std::string& user_id) {
    auto st = db_.prepare(db, "SELECT profile FROM users WHERE id=?1");
    if (!st) return st.failure();
    st->bind(1, user_id);
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return std::optional<json>{};
    // Parsing without exceptions yields a discarded value for broken text. That is no object, so
    // it becomes an empty one and the user is still found, with just the id.
    json profile = json::parse(st->column_text(0), nullptr, false);
    if (!profile.is_object()) profile = json::object();
    profile["id"] = user_id;
    return std::optional<json>(std::move(profile));
  }

  Database& db_;
};

}  // namespace

json new_user_profile(const std::string& user_id, std::int64_t now) {
  return json{{"id", user_id},
              {"displayName", ""},
              {"phone", nullptr},
              {"phoneVerified", false},
              {"onboardingCompleted", false},
              {"surveyCompleted", false},
              {"merchantType", nullptr},
              {"discoverySource", nullptr},
              {"createdAt", now},
              {"updatedAt", now}};
}

std::unique_ptr<UserStore> sqlite_user_store(Database& db) {
  auto store = std::make_unique<SqliteUserStore>(db);
  // The factory has no Result to answer with, so a failed table creation leaves as an exception.
  if (auto st = store->init(); !st) throw std::runtime_error("users table: " + st.error());
  return store;
}

}  // namespace tandrel::backend
