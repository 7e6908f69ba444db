// The workspace owner and the switch between owners' business data.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>

#include "core/store.hpp"
#include "support/harness.hpp"
#include "core/workspace.hpp"
#include "rental/demo.hpp"

using namespace tandrel;

namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program seeds a workspace that a switch brings in; so do these tests.
    set_after_switch(&rental::seed_demo);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    auto db = open_store(dir_ / "assistant.sqlite3");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
  }

  void exec(const std::string& sql) {
    auto s = db_.exec(sql);
    ASSERT_TRUE(s) << sql << ": " << s.error();
  }

  // Every row of the five switched tables, in storage order, as text.
  std::map<std::string, std::vector<std::string>> dump() {
    std::map<std::string, std::vector<std::string>> out;
    for (auto table : kSwitchedTables) {
      auto st = db_.prepare("SELECT * FROM " + std::string(table) + " ORDER BY rowid");
      EXPECT_TRUE(st) << st.error();
      if (!st) continue;
      auto& rows = out[std::string(table)];
      for (;;) {
        auto row = st->step();
        EXPECT_TRUE(row) << row.error();
        if (!row || !*row) break;
        std::string line;
        for (int c = 0; c < sqlite3_column_count_wrapper(*st); ++c) line += st->column_text(c) + "\x1f";
        rows.push_back(line);
      }
    }
    return out;
  }
  static int sqlite3_column_count_wrapper(Stmt& st);

  // A small business workspace: records in a known order, a cookie row,
  // audit rows, a one-time marker and a dedup key.
  void fill(const std::string& tag) {
    for (int i = 0; i < 3; ++i) {
      std::string id = tag + "-" + std::to_string(i);
      ASSERT_TRUE(put_record(db_, "accounts", id, id, json{{"id", id}, {"name", tag}}));
    }
    ASSERT_TRUE(put_record(db_, "sessions", tag + "-0", "s1", json{{"id", "s1"}, {"accountId", tag + "-0"}}));
    ASSERT_TRUE(store_credentials(db_, tag + "-0", {{"unb", "1"}, {"cookie2", "c"}, {"_m_h5_tk", "t_1"}}));
    ASSERT_TRUE(append_audit(db_, tag + "-0", "添加账号", "success", tag));
    ASSERT_TRUE(append_audit(db_, tag + "-1", "添加账号", "success", tag));
    exec("INSERT INTO meta VALUES('seed-" + tag + "','1')");
    exec("INSERT INTO dedup VALUES('dedup-" + tag + "')");
  }

  // After a switch the demo seed fills a workspace it has not seeded yet: an
  // emptied workspace then holds the demo records and their three marks only.
  static constexpr std::int64_t kDemoRecords = 35 + 8432;
  void expect_fresh_demo_only() {
    auto rows = dump();
    EXPECT_EQ(rows["records"].size(), static_cast<std::size_t>(kDemoRecords));
    EXPECT_EQ(rows["meta"].size(), 3u);
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key IN ('seed','demo_scale_v1','demo_device_metadata_v1')"), 3);
    for (const char* table : {"credentials", "audit", "dedup"}) EXPECT_TRUE(rows[table].empty()) << table;
  }

  std::optional<std::string> owner() {
    auto o = workspace_owner(db_);
    EXPECT_TRUE(o) << o.error();
    return o ? *o : std::nullopt;
  }
  bool table_exists(const std::string& name) {
    auto st = db_.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
    st->bind(1, name);
    EXPECT_TRUE(*st->step());
    return st->column_int(0) == 1;
  }
  std::int64_t count(const std::string& sql) {
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE(*st->step());
    return st->column_int(0);
  }

  tandrel::testing::TempDir dir_;  // outlives the store below
  Db db_;
};

}  // namespace

#include <sqlite3.h>
int WorkspaceTest::sqlite3_column_count_wrapper(Stmt& st) { return sqlite3_column_count(st.raw()); }

TEST_F(WorkspaceTest, NeverBoundStoreGivesItsDataToTheFirstUser) {
  EXPECT_EQ(owner(), std::nullopt);
  // Signing out a never-bound store changes nothing and creates no owner row.
  ASSERT_TRUE(switch_workspace(db_, ""));
  EXPECT_EQ(owner(), std::nullopt);

  // As at every start, the local workspace was seeded already; the seed
  // after the switch then finds its marks and adds nothing.
  ASSERT_TRUE(rental::seed_demo(db_));
  fill("local");
  auto before = dump();
  ASSERT_TRUE(switch_workspace(db_, "U"));
  EXPECT_EQ(owner(), std::optional<std::string>("U"));
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(table_exists("private_records"));
}

TEST_F(WorkspaceTest, SignOutAndBackRestoresExactlyTheUsersRows) {
  ASSERT_TRUE(switch_workspace(db_, "U"));
  fill("u");
  auto u_rows = dump();

  ASSERT_TRUE(switch_workspace(db_, ""));
  EXPECT_EQ(owner(), std::optional<std::string>(""));
  expect_fresh_demo_only();
  EXPECT_EQ(count("SELECT count(*) FROM private_records WHERE owner='U'"), kDemoRecords + 4);
  EXPECT_EQ(count("SELECT count(*) FROM private_audit WHERE owner='U'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM private_credentials WHERE owner='U'"), 1);

  fill("signed-out");
  auto local_rows = dump();

  ASSERT_TRUE(switch_workspace(db_, "U"));
  EXPECT_EQ(owner(), std::optional<std::string>("U"));
  // Same records in the same order, same cookie rows, same audit ids, markers.
  EXPECT_EQ(dump(), u_rows);
  auto cookies = load_credentials(db_, "u-0");
  ASSERT_TRUE(cookies && *cookies);
  EXPECT_EQ((**cookies).at("_m_h5_tk"), "t_1");
  EXPECT_EQ(count("SELECT count(*) FROM private_records WHERE owner=''"), kDemoRecords + 4);

  // And the signed-out workspace comes back as it was left.
  ASSERT_TRUE(switch_workspace(db_, ""));
  EXPECT_EQ(dump(), local_rows);
}

TEST_F(WorkspaceTest, NewUserGetsAFreshWorkspaceAndOthersStayStashed) {
  ASSERT_TRUE(switch_workspace(db_, "U"));
  fill("u");
  auto u_rows = dump();
  ASSERT_TRUE(switch_workspace(db_, "V"));
  expect_fresh_demo_only();
  fill("v");
  ASSERT_TRUE(switch_workspace(db_, "U"));
  EXPECT_EQ(dump(), u_rows);
  // User ids are compared byte for byte: "u" is somebody else.
  ASSERT_TRUE(switch_workspace(db_, "u"));
  EXPECT_EQ(owner(), std::optional<std::string>("u"));
  expect_fresh_demo_only();
}

TEST_F(WorkspaceTest, SwitchingToTheCurrentOwnerDoesNothing) {
  ASSERT_TRUE(switch_workspace(db_, "U"));
  fill("u");
  auto before = dump();
  ASSERT_TRUE(switch_workspace(db_, "U"));
  EXPECT_FALSE(table_exists("private_records"));
  EXPECT_EQ(dump(), before);
}

TEST_F(WorkspaceTest, AFailureInsideTheSwitchLeavesTheStoreAsItWas) {
  ASSERT_TRUE(switch_workspace(db_, "U"));
  fill("u");
  ASSERT_TRUE(switch_workspace(db_, ""));
  fill("local");
  ASSERT_TRUE(switch_workspace(db_, "U"));
  auto before = dump();
  auto stashed = count("SELECT count(*) FROM private_records");
  // The audit stash refuses writes: the third table of the switch fails after
  // records and credentials have already moved.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON private_audit BEGIN SELECT RAISE(ABORT,'stash refused'); END");

  auto s = switch_workspace(db_, "");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("stash refused"), std::string::npos) << s.error();
  EXPECT_EQ(owner(), std::optional<std::string>("U"));
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(count("SELECT count(*) FROM private_records"), stashed);
  // The connection is usable afterwards (no savepoint left open).
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(switch_workspace(db_, ""));
  EXPECT_EQ(owner(), std::optional<std::string>(""));
}
