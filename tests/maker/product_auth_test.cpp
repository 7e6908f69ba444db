// The app-account session store: form and expiry rules, protected tokens,
// the current session, clearing and the start-up binding.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "maker/product_auth.hpp"
#include "core/store.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"
#include "core/workspace.hpp"

using namespace tandrel;
using namespace tandrel::product_auth;

namespace {

// Checks which sessions count as usable and how they move through the SQLite store alongside the
// workspace's owner. The SessionRules tests need no database, while the ProductAuthTest ones share
// a fixture with a database file in a temporary directory. A typical store test switches the
// workspace to the user, saves the session, then reads it back through current_session or plain
// SQL. Saving does not check a session: the form, expiry and owner rules apply when it is read as
// current or bound at start-up. Calls that take the StoreMutex run after a with_db callback has
// returned, because that callback already holds the lock.
constexpr std::int64_t kDay = 24LL * 3600 * 1000;

class ProductAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the test body runs, so code that looks up the XDG config directory lands in this
    // test's temporary directory. The variable is process-wide, and each test's SetUp overwrites
    // the previous value.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    path_ = dir_ / "assistant.sqlite3";
  }
  // Opens the database on the first call and returns the same StoreMutex afterwards. The delay
  // lets a test write to path_, or work on it with handles of its own, before the fixture opens
  // it.
  StoreMutex& store() {
    if (!store_) {
      auto db = open_store(path_);
      EXPECT_TRUE(db) << db.error();
      store_ = std::make_unique<StoreMutex>(std::move(*db));
    }
    return *store_;
  }
  // The guard lives until fn returns, so fn runs under the lock and should use the Db it is given,
  // not owner() or count(), which lock again. A failed ASSERT inside a callback leaves only that
  // callback, and it compiles only where the callback returns void; callbacks that return a value
  // use EXPECT.
  template <class F>
  auto with_db(F fn) {
    auto g = lock_db(store());
    EXPECT_TRUE(g);
    return fn(g->db());
  }
  // Only builds the session; the caller saves it. expires_in is an offset in milliseconds from
  // now, so a negative value gives a session that has already expired.
  ProductSession session(std::string user = "user-7", std::int64_t expires_in = kDay) {
    ProductSession s;
    s.token = tandrel::testing::make_session_token('x');
    s.user_id = std::move(user);
    s.expires_at = now_ms() + expires_in;
    s.profile = json{{"displayName", "店主"}, {"id", "stale"}};
    return s;
  }
  // Keeps two states apart: no value means the workspace was never bound, while an empty string
  // means it is bound to the signed-out owner.
  std::optional<std::string> owner() {
    return with_db([](Db& db) {
      auto o = workspace_owner(db);
      EXPECT_TRUE(o) << o.error();
      return o ? *o : std::nullopt;
    });
  }
  // Reads the first column of the first row, so the query must yield a row, as count(*) does even
  // on an empty table.
  std::int64_t count(const std::string& sql) {
    return with_db([&](Db& db) {
      auto st = db.prepare(sql);
      EXPECT_TRUE(st) << st.error();
      EXPECT_TRUE(*st->step());
      return st->column_int(0);
    });
  }

  tandrel::testing::TempDir dir_;  // outlives the store below
  std::string path_;
  std::unique_ptr<StoreMutex> store_;
};

}  // namespace

TEST(SessionRules, TokenForm) {
  // 3 + 40 + 3 = 46 bytes: the prefix and 43 characters after it. The cases below vary length,
  // prefix and character set one at a time around this form.
  const std::string good = "pl_" + std::string(40, 'a') + "Z9_";
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {good, true},
      {"pl_" + std::string(43, '-'), true},
      {"pl_" + std::string(42, 'a'), false},               // 45 bytes
      {"pl_" + std::string(44, 'a'), false},               // 47 bytes
      {"pl_" + std::string(42, 'a') + "+", false},         // a character outside the set
      {"PL_" + std::string(43, 'a'), false},               // prefix is exact
      {"pl_" + std::string(41, 'a') + "\xc3\xa9", false},  // 46 bytes, but not ASCII
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_session_token(c.token), c.ok) << c.token;
}

TEST(SessionRules, ExpiryAndExpiredAgainstTheClock) {
  const std::int64_t now = now_ms();
  EXPECT_FALSE(valid_session_expiry(std::nullopt));
  EXPECT_FALSE(valid_session_expiry(now - 1));
  EXPECT_TRUE(valid_session_expiry(now + 60'000));
  // 59 and 61 days sit on either side of the upper limit, with a day to spare, so the time the
  // test takes cannot change the result.
  EXPECT_TRUE(valid_session_expiry(now + 59 * kDay));
  EXPECT_FALSE(valid_session_expiry(now + 61 * kDay));

  ProductSession s;
  s.token = tandrel::testing::make_session_token();
  // Having no session is not the same as having an expired one, although a missing expiry is
  // refused above.
  EXPECT_FALSE(session_expired(std::nullopt));
  s.expires_at = now_ms() + kDay;
  EXPECT_FALSE(session_expired(s));
  s.expires_at = now_ms();  // expiry equal to now counts as expired
  EXPECT_TRUE(session_expired(s));
  // The expiry is made good again so that only the damaged token can cause the next result.
  s.expires_at = now_ms() + kDay;
  s.token.back() = '+';
  EXPECT_TRUE(session_expired(s));
}

TEST(SessionRules, StatusObjectTakesTheUserIdOverTheProfile) {
  ProductSession s;
  s.user_id = "u-1";
  s.expires_at = 123;
  s.profile = json{{"displayName", "甲"}, {"id", "other"}};
  EXPECT_EQ(session_status_json(s),
            (json{{"connected", true}, {"user", {{"displayName", "甲"}, {"id", "u-1"}}}, {"session", {{"expiresAt", 123}}}}));
  // A profile that is not an object is dropped, and the user object is then built from user_id
  // alone.
  s.profile = json::array({1});
  EXPECT_EQ(session_status_json(s)["user"], (json{{"id", "u-1"}}));
  EXPECT_EQ(optional_session_status(std::nullopt), std::nullopt);
}

TEST_F(ProductAuthTest, FreshStoreHasNoSession) {
  with_db([](Db& db) {
    auto s = load_product_session(db);
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(*s);
  });
  auto cur = current_session(store());
  ASSERT_TRUE(cur);
  EXPECT_FALSE(*cur);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('product_session','product_profile')"), 2);
}

TEST_F(ProductAuthTest, TokenIsStoredProtectedAndPlainRowsStillRead) {
  auto s = session();
  with_db([&](Db& db) {
    // The owner must match the session's user, or current_session below would come back empty.
    ASSERT_TRUE(switch_workspace(db, s.user_id));
    ASSERT_TRUE(save_product_session(db, s));
  });
  auto stored = with_db([](Db& db) {
    auto st = db.prepare("SELECT token FROM product_session");
    EXPECT_TRUE(*st->step());
    return st->column_text(0);
  });
  // rfind with position 0 matches only at the start, so this is a prefix test. A plain token would
  // start with "pl_" instead.
  EXPECT_EQ(stored.rfind("v1:", 0), 0u);
  EXPECT_EQ(stored.find(s.token), std::string::npos);

  auto cur = current_session(store());
  ASSERT_TRUE(cur && *cur);
  EXPECT_EQ((*cur)->token, s.token);
  EXPECT_EQ((*cur)->profile["displayName"], "店主");

  // A row written in the plain form (as older stores hold it) still counts.
  with_db([&](Db& db) {
    auto st = db.prepare("UPDATE product_session SET token=?1");
    ASSERT_TRUE(st->bind(1, s.token).run());
  });
  cur = current_session(store());
  ASSERT_TRUE(cur && *cur);
  EXPECT_EQ((*cur)->token, s.token);
}

TEST_F(ProductAuthTest, CurrentSessionNeedsFormExpiryAndOwner) {
  struct Case {
    const char* name;
    std::string token;
    std::int64_t expires_in;
    std::optional<std::string> owner;
    bool counts;
  } cases[] = {
      {"valid", tandrel::testing::make_session_token(), kDay, "user-7", true},
      {"61 days ahead still counts", tandrel::testing::make_session_token(), 61 * kDay, "user-7", true},
      {"expired", tandrel::testing::make_session_token(), -1, "user-7", false},
      {"bad token", "pl_short", kDay, "user-7", false},
      {"other owner", tandrel::testing::make_session_token(), kDay, "user-8", false},
      {"signed-out owner", tandrel::testing::make_session_token(), kDay, "", false},
      {"never bound", tandrel::testing::make_session_token(), kDay, std::nullopt, false},
  };
  // A session that does not count is a successful, empty result, not an error. The 61-day case
  // passes here although valid_session_expiry refuses that span: the upper limit is not applied to
  // a session already stored.
  for (const auto& c : cases) {
    with_db([&](Db& db) {
      // Removes the owner left by the previous case; for "never bound" the table then stays
      // absent. Writing the row by hand sets the owner without switch_workspace moving any
      // records.
      ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS workspace_identity"));
      if (c.owner) {
        auto st = db.prepare("CREATE TABLE workspace_identity(id INTEGER PRIMARY KEY CHECK(id=1),owner TEXT NOT NULL)");
        ASSERT_TRUE(st->run());
        auto ins = db.prepare("INSERT INTO workspace_identity VALUES(1,?1)");
        ASSERT_TRUE(ins->bind(1, *c.owner).run());
      }
      auto s = session();
      s.token = c.token;
      s.expires_at = now_ms() + c.expires_in;
      ASSERT_TRUE(save_product_session(db, s));
    });
    auto cur = current_session(store());
    ASSERT_TRUE(cur) << c.name;
    EXPECT_EQ(cur->has_value(), c.counts) << c.name;
  }
}

TEST_F(ProductAuthTest, DamagedProfileLoadsAsEmptyObject) {
  auto s = session();
  with_db([&](Db& db) {
    ASSERT_TRUE(save_product_session(db, s));
    // Damages the row behind save_product_session's back. Loading must still succeed, since the
    // user id does not depend on the profile.
    ASSERT_TRUE(db.exec("UPDATE product_profile SET body='{not json'"));
    auto loaded = load_product_session(db);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->profile, json::object());
    EXPECT_EQ(session_status_json(**loaded)["user"], (json{{"id", "user-7"}}));
  });
}

TEST_F(ProductAuthTest, ClearReturnsToTheSignedOutWorkspaceAndKeepsTheProfile) {
  auto s = session();
  with_db([&](Db& db) {
    ASSERT_TRUE(switch_workspace(db, s.user_id));
    ASSERT_TRUE(save_product_session(db, s));
    ASSERT_TRUE(put_record(db, "accounts", "a", "a", json{{"id", "a"}}));
  });
  ASSERT_TRUE(clear_product_session(store()));
  EXPECT_EQ(owner(), std::optional<std::string>(""));
  EXPECT_EQ(count("SELECT count(*) FROM product_session"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM product_profile"), 1);
  // The signed-out workspace holds its own (demo) records only.
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE account='a'"), 0);
  // Leaving a user's workspace moves its records into private_records under that owner: account
  // 'a' goes from records to one row tagged user-7.
  EXPECT_EQ(count("SELECT count(*) FROM private_records WHERE owner='user-7' AND account='a'"), 1);
}

TEST_F(ProductAuthTest, FailedClearKeepsTheSessionAndTheWorkspace) {
  auto s = session();
  with_db([&](Db& db) {
    ASSERT_TRUE(switch_workspace(db, s.user_id));
    ASSERT_TRUE(save_product_session(db, s));
    ASSERT_TRUE(put_record(db, "accounts", "a", "a", json{{"id", "a"}}));
    ASSERT_TRUE(db.exec("CREATE TABLE IF NOT EXISTS community_session(id INTEGER PRIMARY KEY CHECK(id=1), token TEXT "
                        "NOT NULL);INSERT INTO community_session VALUES(1,'community-token')"));
    // The stash exists and refuses writes, so the switch fails inside its savepoint.
    ASSERT_TRUE(db.exec("CREATE TABLE private_records AS SELECT '' AS owner,* FROM records WHERE 0"));
    // Created after the switch to user-7, so only the clear runs into it. RAISE(ABORT) fails the
    // insert with this text, which the error check below looks for.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON private_records BEGIN "
                        "SELECT RAISE(ABORT,'stash refused'); END"));
  });
  auto cleared = clear_product_session(store());
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().find("stash refused"), std::string::npos) << cleared.error();
  EXPECT_EQ(count("SELECT count(*) FROM product_session"), 1);
  EXPECT_EQ(owner(), std::optional<std::string>("user-7"));
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE account='a'"), 1);
  // The community token stays with the session it belongs to.
  EXPECT_EQ(count("SELECT count(*) FROM community_session WHERE token='community-token'"), 1);
  auto cur = current_session(store());
  ASSERT_TRUE(cur && *cur);
  EXPECT_EQ((*cur)->user_id, "user-7");

  // Once the switch can go through, session and token go together.
  with_db([&](Db& db) { ASSERT_TRUE(db.exec("DROP TRIGGER refuse")); });
  ASSERT_TRUE(clear_product_session(store()));
  EXPECT_EQ(count("SELECT count(*) FROM product_session"), 0);
  // The row stays and its token is blanked, so the check counts an empty token, not a missing row.
  EXPECT_EQ(count("SELECT count(*) FROM community_session WHERE token=''"), 1);
}

TEST_F(ProductAuthTest, StartUpBindingDropsAnUnusableSession) {
  struct Case {
    const char* name;
    std::string token;
    std::int64_t expires_in;
  } cases[] = {
      {"expired", tandrel::testing::make_session_token(), -kDay},
      {"expiring now", tandrel::testing::make_session_token(), 0},
      {"malformed token", "pl_" + std::string(42, 'a') + "+", kDay},
  };
  for (const auto& c : cases) {
    with_db([&](Db& db) {
      // Each round leaves the workspace signed out, so the user has to be bound again for the drop
      // to show.
      ASSERT_TRUE(switch_workspace(db, "user-7"));
      auto s = session();
      s.token = c.token;
      // With an offset of 0 the clock has reached the expiry by the time of the binding, and equal
      // already counts as expired.
      s.expires_at = now_ms() + c.expires_in;
      ASSERT_TRUE(save_product_session(db, s));
      ASSERT_TRUE(bind_workspace_to_session(db)) << c.name;
      auto o = workspace_owner(db);
      ASSERT_TRUE(o && *o) << c.name;
      EXPECT_EQ(**o, "") << c.name;
    });
    EXPECT_EQ(count("SELECT count(*) FROM product_session"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM product_profile"), 1) << c.name;
  }
}

TEST_F(ProductAuthTest, StartUpBindingFollowsTheStoredSession) {
  // A usable session (even 61 days ahead) binds its user.
  {
    auto db = open_store(path_);
    ASSERT_TRUE(db);
    auto ps = session("u-bind", 61 * kDay);
    // Saved without switch_workspace, so the owner seen below can only come from the binding.
    ASSERT_TRUE(save_product_session(*db, ps));
    ASSERT_TRUE(bind_workspace_to_session(*db));
    auto o = workspace_owner(*db);
    ASSERT_TRUE(o && *o);
    EXPECT_EQ(**o, "u-bind");

    // Expired: back to the signed-out owner and the row is gone.
    ASSERT_TRUE(db->exec("UPDATE product_session SET expires_at=1"));
    ASSERT_TRUE(bind_workspace_to_session(*db));
    o = workspace_owner(*db);
    ASSERT_TRUE(o && *o);
    EXPECT_EQ(**o, "");
    auto st = db->prepare("SELECT count(*) FROM product_session");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int(0), 0);
  }
  // No session and never bound: no owner row is made.
  std::filesystem::remove(path_);
  // The block above has closed its handle, so this opens a new, empty database at the same path.
  auto db = open_store(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(bind_workspace_to_session(*db));
  auto o = workspace_owner(*db);
  ASSERT_TRUE(o);
  EXPECT_FALSE(*o);
}

TEST_F(ProductAuthTest, SeededSessionPassesAsCurrent) {
  // Runs before store() first opens the file. The helper must bind the owner as well as save the
  // session for it to pass as current.
  auto seeded = tandrel::testing::seed_signed_in_session(path_);
  auto cur = current_session(store());
  ASSERT_TRUE(cur && *cur);
  EXPECT_EQ((*cur)->user_id, seeded.user_id);
}
