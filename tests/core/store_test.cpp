/*
 * Exercises the SQLite store through real files in a temporary folder: records, the audit list,
 * protected credentials, transactions and savepoints, the shared mutex, and the handling of
 * damaged, locked, full or newer stores. The fixture opens one connection, and tests that touch
 * the files themselves close it first by assigning an empty Db. Failures are checked by the exact
 * text shown to the seller, so changing a message in the store means changing it here too. Locks
 * and limits that belong to a process are tested with fork and pipes.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/store_files.hpp"
#include "support/temp_dir.hpp"

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "core/store.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::damage_page_holding;
using testing::file_bytes;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }
  std::string path() const { return (dir_ / "assistant.sqlite3").string(); }
  // An empty folder and a new store in it, for the next case of a table.
  void fresh_store() {
    // The connection has to close before its files are removed, or it would go on using deleted
    // ones.
    db_ = Db();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    SetUp();
  }

  // Returns the first column of the first row as text. Errors and an empty result come back as
  // text too ("ERR ...", "NOROW"), so a failing comparison prints the cause.
  std::string scalar(const std::string& sql) {
    auto st = db_.prepare(sql);
    if (!st) return "ERR " + st.error();
    auto row = st->step();
    if (!row) return "ERR " + row.error();
    return *row ? st->column_text(0) : "NOROW";
  }
  // 200 item records, the page of one of them zeroed (the store as found),
  // and this connection opened on it anew: it meets the damage when a read
  // reaches that page.
  void reopen_with_a_damaged_page() {
    // Row 100 carries a text found nowhere else in the table, by which the helper finds the page
    // to zero.
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(put_record(db_, "items", "A", std::to_string(i), json{{"note", i == 100 ? "DAMAGE-ME" : "fine"}}));
    // When its last connection closes, SQLite copies the -wal into the store file, so the marked
    // row is in the file that is damaged next.
    db_ = Db();
    damage_page_holding(path(), "DAMAGE-ME");
    auto reopened = open_store(path());
    ASSERT_TRUE(reopened) << reopened.error();
    db_ = std::move(*reopened);
  }
  // Writes the column directly, bypassing the protection store_credentials applies, so a test can
  // plant a text of its choice.
  void raw_cookies(const std::string& account, const std::string& text) {
    auto st = db_.prepare("INSERT OR REPLACE INTO credentials VALUES(?1,?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, account).bind(2, text).run());
  }

  // Declared in this order so the store closes before its folder goes.
  testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  // Keeps the key used to protect credentials inside the test folder and away from the real user's
  // configuration. CredentialsAreStoredProtected finds it under config/ again.
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  Db db_;
};

TEST_F(StoreTest, OpenCreatesSchemaAndReopenKeepsData) {
  // The sqlite_autoindex names are the indexes SQLite creates itself for primary keys and unique
  // columns. The inner query sorts because group_concat promises no order of its own.
  EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "audit,credentials,dedup,meta,records,records_account,sqlite_autoindex_credentials_1,"
            "sqlite_autoindex_dedup_1,sqlite_autoindex_meta_1,sqlite_autoindex_records_1");
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  ASSERT_TRUE(put_record(db_, "items", "a1", "i1", json{{"x", 1}}));
  // The old connection is closed first, so the record has to come from the file.
  db_ = Db();
  auto again = open_store(path());
  ASSERT_TRUE(again) << again.error();
  db_ = std::move(*again);
  EXPECT_EQ(get_record(db_, "items", "a1", "i1")->dump(), R"({"x":1})");
}

TEST_F(StoreTest, OpenFailureAnswersItsCause) {
  auto r = open_store((dir_ / "no" / "such" / "folder" / "assistant.sqlite3").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到数据文件夹，未能保存");
  // A file that is not a database fails at the schema batch.
  std::string junk = (dir_ / "junk.sqlite3").string();
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("this is not a database, just some text that is long enough to matter..........", f);
  std::fclose(f);
  auto j = open_store(junk);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "本地数据文件已损坏");
}

TEST_F(StoreTest, BodiesAreCanonicalText) {
  json inner = json::object();
  inner["d"] = 1;
  inner["c"] = "中文";
  json body = json::object();
  body["b"] = 2;
  body["a"] = inner;
  ASSERT_TRUE(put_record(db_, "items", "shop", "1", body));
  EXPECT_EQ(scalar("SELECT body FROM records"), R"({"a":{"c":"中文","d":1},"b":2})");
}

TEST_F(StoreTest, UpsertKeepsFirstPositionAndListsAllShopsInOrder) {
  ASSERT_TRUE(put_record(db_, "items", "A", "1", {{"v", "a1"}}));
  ASSERT_TRUE(put_record(db_, "items", "B", "1", {{"v", "b1"}}));
  ASSERT_TRUE(put_record(db_, "orders", "A", "1", {{"v", "other kind"}}));
  ASSERT_TRUE(put_record(db_, "items", "A", "2", {{"v", "a2"}}));
  // Writing A/1 again has to update the row in place. A delete and insert, as INSERT OR REPLACE
  // does, would give it a new rowid and could move it behind a2.
  ASSERT_TRUE(put_record(db_, "items", "A", "1", {{"v", "a1 again"}}));
  auto list = list_records(db_, "items");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["v"], "a1 again");
  EXPECT_EQ((*list)[1]["v"], "b1");
  EXPECT_EQ((*list)[2]["v"], "a2");
  auto texts = list_record_texts(db_, "items");
  ASSERT_TRUE(texts);
  EXPECT_EQ((*texts)[0], R"({"v":"a1 again"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM records WHERE kind='items' AND account='A' AND id='1'"), "1");
  // A kind without records is an empty list and not an error.
  auto empty = list_records(db_, "nothing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, DamagedBodyFailsTheWholeList) {
  ASSERT_TRUE(put_record(db_, "items", "A", "1", {{"v", 1}}));
  // Planted by SQL because put_record writes well-formed JSON. It sits between two good rows, so a
  // list that skipped it would show two entries instead of failing.
  ASSERT_TRUE(db_.exec("INSERT INTO records VALUES('items','A','2','{broken')"));
  ASSERT_TRUE(put_record(db_, "items", "A", "3", {{"v", 3}}));
  auto list = list_records(db_, "items");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("parse error"), std::string::npos) << list.error();
  // get_record reports the reader's text too, not "记录不存在".
  auto one = get_record(db_, "items", "A", "2");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().find("parse error"), std::string::npos) << one.error();
  // The texts fast path does not parse.
  auto texts = list_record_texts(db_, "items");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->size(), 3u);
}

// get_record answers "记录不存在" both for a missing row and for a read that fails. find_record keeps
// them apart: a missing row is a success holding an empty optional, a failed read is an error.
// Code that must not mistake a failure for absence needs find_record.
TEST_F(StoreTest, MissingRowVersusFailedRead) {
  auto missing = get_record(db_, "items", "A", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "记录不存在");
  auto found = find_record(db_, "items", "A", "nope");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  ASSERT_TRUE(put_record(db_, "items", "A", "yes", {{"k", "v"}}));
  auto present = find_record(db_, "items", "A", "yes");
  ASSERT_TRUE(present && present->has_value());
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ((**present)["k"], "v");

  ASSERT_TRUE(db_.exec("DROP TABLE records"));
  auto failed = get_record(db_, "items", "A", "yes");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "记录不存在");
  auto typed = find_record(db_, "items", "A", "yes");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "本地数据读写失败");
}

TEST_F(StoreTest, DeleteRecord) {
  ASSERT_TRUE(put_record(db_, "items", "A", "1", {{"v", 1}}));
  ASSERT_TRUE(put_record(db_, "items", "B", "1", {{"v", 2}}));
  // Deleting a row that is not there counts as success, so a caller may repeat a delete.
  EXPECT_TRUE(delete_record(db_, "items", "A", "missing"));
  EXPECT_TRUE(delete_record(db_, "items", "A", "1"));
  EXPECT_EQ(get_record(db_, "items", "A", "1").error(), "记录不存在");
  EXPECT_TRUE(get_record(db_, "items", "B", "1"));
}

TEST_F(StoreTest, EmptyTextsStayTexts) {
  ASSERT_TRUE(put_record(db_, "items", "", "", json::object()));
  // SQLite binds a null text pointer as NULL, so an empty string has to be bound as a real,
  // zero-length text. Two text columns give "text" twice, hence "texttext".
  EXPECT_EQ(scalar("SELECT typeof(account) || typeof(id) FROM records"), "texttext");
  EXPECT_TRUE(get_record(db_, "items", "", ""));
}

TEST_F(StoreTest, AuditKeepsNewestHundred) {
  ASSERT_TRUE(Transaction::begin(db_)->commit());
  std::int64_t before = now_ms();
  // Odd numbers go to shop A and even ones to B, 75 each. The limit of a hundred counts both shops
  // together, so rows 1 to 50 are the ones that go.
  for (int i = 1; i <= 150; ++i)
    ASSERT_TRUE(append_audit(db_, i % 2 ? "A" : "B", "添加账号", "success", "第" + std::to_string(i) + "条"));
  std::int64_t after = now_ms();
  auto rows = read_audit_rows(db_);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 100u);
  for (int k = 0; k < 100; ++k) {
    const json& row = (*rows)[k];
    // Newest first: k = 0 is row 150 and k = 99 is row 51.
    int id = 150 - k;
    EXPECT_EQ(row["id"], id);
    EXPECT_EQ(row["accountId"], id % 2 ? "A" : "B");
    EXPECT_EQ(row["action"], "添加账号");
    EXPECT_EQ(row["status"], "success");
    EXPECT_EQ(row["detail"], "第" + std::to_string(id) + "条");
    EXPECT_GE(row["time"].get<std::int64_t>(), before);
    EXPECT_LE(row["time"].get<std::int64_t>(), after);
    // Pins the row to the six fields checked above, so an added field shows up here.
    EXPECT_EQ(row.size(), 6u);
  }
}

TEST_F(StoreTest, CredentialRowsAreReadOrRefused) {
  const std::string bad = "本地登录凭据格式异常，请重新登录";
  struct Case {
    std::string stored;
    std::optional<AccountCookies> map;  // nullopt: refused with `bad`
  };
  // Accepted are objects of strings, also with leading whitespace, with a repeated key (the last
  // one wins) or with no members. Refused are other JSON types, values that are not strings, text
  // after the object, a cut-off object, and a "v1:" prefix whose rest cannot be decoded.
  const Case cases[] = {
      {R"({"unb":"42","cookie2":"c2","_m_h5_tk":"t"})", AccountCookies{{"_m_h5_tk", "t"}, {"cookie2", "c2"}, {"unb", "42"}}},
      {" \t\r\n{\"a\":\"1\"}", AccountCookies{{"a", "1"}}},
      {R"({"a":"first","a":"second"})", AccountCookies{{"a", "second"}}},
      {R"({})", AccountCookies{}},
      {R"(["a","b"])", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"({"a":null})", std::nullopt},
      {R"({"a":{"b":"c"}})", std::nullopt},
      {R"({"a":"b"} x)", std::nullopt},
      {R"({"a":"b")", std::nullopt},
      {"", std::nullopt},
      {"plain text", std::nullopt},
      {"v1:not base64", std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the row of the same account, so each case reads its own text.
    raw_cookies("shop", c.stored);
    auto r = load_credentials(db_, "shop");
    if (c.map) {
      ASSERT_TRUE(r) << c.stored << " -> " << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, *c.map) << c.stored;
    } else {
      ASSERT_FALSE(r) << c.stored;
      EXPECT_EQ(r.error(), bad) << c.stored;
    }
  }
  // An account without a row is a success with no value, so a caller can tell "not logged in" from
  // "stored but unreadable".
  auto none = load_credentials(db_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreTest, CredentialsAreStoredProtected) {
  const AccountCookies cookies{{"unb", "42"}, {"cookie2", "secret-c2"}, {"_m_h5_tk", "tk_9"}};
  ASSERT_TRUE(store_credentials(db_, "shop", cookies));
  std::string stored = scalar("SELECT cookies FROM credentials WHERE account='shop'");
  // rfind with position 0 matches at the start only, which makes it a prefix test.
  EXPECT_EQ(stored.rfind("v1:", 0), 0u);
  EXPECT_EQ(stored.find("secret-c2"), std::string::npos);
  auto back = load_credentials(db_, "shop");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(**back, cookies);
  // Builds the protection from the folder path instead of the user default, which also pins where
  // the key is kept. The opened text has its keys sorted.
  auto plain = crypto::DataProtection((dir_ / "config" / "local.pellow.assistant").string()).unprotect(stored);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"_m_h5_tk":"tk_9","cookie2":"secret-c2","unb":"42"})");

  // The upsert replaces the one row.
  ASSERT_TRUE(store_credentials(db_, "shop", {{"unb", "43"}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM credentials"), "1");
  EXPECT_EQ((**load_credentials(db_, "shop")).at("unb"), "43");

  // A value sealed under another key (another user) is refused.
  auto foreign = crypto::DataProtection((dir_ / "other").string()).protect(R"({"unb":"1"})");
  ASSERT_TRUE(foreign);
  raw_cookies("shop", *foreign);
  auto refused = load_credentials(db_, "shop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "本地登录凭据格式异常，请重新登录");

  // A protected value whose content is not an object of strings is refused too.
  auto sealed_array = crypto::DataProtection::user_default().protect(R"(["a"])");
  ASSERT_TRUE(sealed_array);
  raw_cookies("shop", *sealed_array);
  EXPECT_EQ(load_credentials(db_, "shop").error(), "本地登录凭据格式异常，请重新登录");
}

TEST_F(StoreTest, UnreadableCredentialsTable) {
  ASSERT_TRUE(db_.exec("DROP TABLE credentials"));
  auto r = load_credentials(db_, "shop");
  ASSERT_FALSE(r);
  // A read that fails has a text of its own, apart from the one for a row in a bad format.
  EXPECT_EQ(r.error(), "无法读取本地登录凭据");
}

TEST_F(StoreTest, RemoveAccountDataTouchesOnlyThatShop) {
  for (const char* shop : {"A", "B"}) {
    for (const char* kind : {"accounts", "sessions", "messages", "items"})
      ASSERT_TRUE(put_record(db_, kind, shop, "1", {{"shop", shop}}));
    ASSERT_TRUE(append_audit(db_, shop, "添加账号", "success", ""));
    raw_cookies(shop, R"({"unb":"1"})");
  }
  // The dedup key begins with the shop's name, yet it has to survive the removal along with the
  // meta row.
  ASSERT_TRUE(db_.exec("INSERT INTO meta VALUES('seed','1'); INSERT INTO dedup VALUES('A|r1|m1');"));
  ASSERT_TRUE(remove_account_data(db_, "A"));
  EXPECT_EQ(scalar("SELECT count(*) FROM records WHERE account='A'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE account='A'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM credentials WHERE account='A'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM records WHERE account='B'"), "4");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE account='B'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM credentials WHERE account='B'"), "1");
  // These are strings, so one row in each table joins to "11"; it is not a sum.
  EXPECT_EQ(scalar("SELECT count(*) FROM meta") + scalar("SELECT count(*) FROM dedup"), "11");
  EXPECT_TRUE(remove_account_data(db_, "nobody"));
}

TEST_F(StoreTest, RemoveAccountDataStopsWhenCredentialsCannotGo) {
  ASSERT_TRUE(put_record(db_, "items", "A", "1", {{"v", 1}}));
  ASSERT_TRUE(db_.exec("DROP TABLE credentials"));
  auto r = remove_account_data(db_, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法移除本地登录凭据");
  // The credentials could not be removed, so the records must still be there.
  EXPECT_EQ(scalar("SELECT count(*) FROM records"), "1");
}

TEST_F(StoreTest, RemoveAccountDataIsWholeOrNothing) {
  ASSERT_TRUE(put_record(db_, "items", "A", "1", {{"v", 1}}));
  ASSERT_TRUE(append_audit(db_, "A", "添加账号", "success", ""));
  raw_cookies("A", R"({"unb":"1"})");
  // The last of the three deletions fails: the first two must not stay.
  ASSERT_TRUE(db_.exec("CREATE TRIGGER no_audit_delete BEFORE DELETE ON audit "
                       "BEGIN SELECT RAISE(ABORT, 'audit delete refused'); END"));
  auto r = remove_account_data(db_, "A");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("audit delete refused"), std::string::npos) << r.error();
  EXPECT_EQ(scalar("SELECT count(*) FROM credentials WHERE account='A'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM records WHERE account='A'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE account='A'"), "1");
  // No transaction is left open behind the failure.
  ASSERT_TRUE(db_.exec("DROP TRIGGER no_audit_delete"));
  // Would fail if the earlier call had left its transaction open, since SQLite does not nest
  // BEGIN.
  ASSERT_TRUE(remove_account_data(db_, "A"));
  EXPECT_EQ(scalar("SELECT count(*) FROM credentials WHERE account='A'"), "0");
}

// Refuses one kind of transaction statement at prepare time, so a rollback can be made to fail.
int deny_rollback(void*, int action, const char* a, const char*, const char*, const char*) {
  // SQLite asks the authorizer while it prepares a statement and passes the operation's name as
  // the first text for these two actions. For other actions that argument may be null, hence the
  // check before it becomes a string. BEGIN, COMMIT and RELEASE still pass.
  if ((action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) && a && std::string(a) == "ROLLBACK")
    return SQLITE_DENY;
  return SQLITE_OK;
}

// Covers the three ways a transaction ends: commit keeps the work, leaving the scope without
// commit undoes it, and abort undoes it and hands the caller's text back. If the rollback itself
// fails, abort answers that failure in place of the caller's text.
TEST_F(StoreTest, TransactionCommitsRollsBackAndReportsTheRollbackText) {
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(put_record(db_, "items", "A", "kept", json::object()));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(put_record(db_, "items", "A", "dropped", json::object()));
  }  // dropped without commit
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(put_record(db_, "items", "A", "aborted", json::object()));
    Fail f = tx->abort("写入失败");
    EXPECT_EQ(f.text, "写入失败");
  }
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM records"), "kept");
  // Autocommit is on again only when no transaction is open.
  EXPECT_TRUE(sqlite3_get_autocommit(db_.raw()));

  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  sqlite3_set_authorizer(db_.raw(), deny_rollback, nullptr);
  Fail f = tx->abort("写入失败");
  EXPECT_EQ(f.text, "本地数据读写失败");
  sqlite3_set_authorizer(db_.raw(), nullptr, nullptr);
  // ROLLBACK succeeds only inside a transaction, so this shows that the refused one was still
  // open, and it clears up behind it.
  EXPECT_TRUE(db_.exec("ROLLBACK"));
}

// Three savepoints run inside one transaction: one is aborted, one released and one dropped
// without release. After the commit just the outer row and the released one may remain.
TEST_F(StoreTest, SavepointReleasesOrUndoesOnlyItsOwnWork) {
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(put_record(db_, "items", "A", "outer", json::object()));
  {
    auto sp = Savepoint::begin(db_, "cloud_page");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(put_record(db_, "items", "A", "undone", json::object()));
    Fail f = sp->abort("页面失败");
    EXPECT_EQ(f.text, "页面失败");
  }
  {
    auto sp = Savepoint::begin(db_, "resolve_conflict");
    ASSERT_TRUE(put_record(db_, "items", "A", "released", json::object()));
    // Releasing makes the work part of the outer transaction; it becomes permanent with the commit
    // below.
    ASSERT_TRUE(sp->release());
  }
  {
    auto sp = Savepoint::begin(db_, "workspace_switch");
    ASSERT_TRUE(put_record(db_, "items", "A", "dropped", json::object()));
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM records ORDER BY rowid)"), "outer,released");

  // Outside a transaction a savepoint is its own transaction.
  {
    auto sp = Savepoint::begin(db_, "workspace_switch");
    ASSERT_TRUE(put_record(db_, "items", "A", "alone", json::object()));
    sqlite3_set_authorizer(db_.raw(), deny_rollback, nullptr);
    Fail f = sp->abort("切换失败");
    EXPECT_EQ(f.text, "本地数据读写失败");
    // The authorizer is lifted before sp leaves its scope, so a statement its destructor may run
    // is not refused.
    sqlite3_set_authorizer(db_.raw(), nullptr, nullptr);
  }
  // A savepoint name is part of the SQL and cannot be bound as a parameter, so a name that is more
  // than an identifier has to be rejected before it reaches SQLite.
  EXPECT_THROW((void)Savepoint::begin(db_, "x; DROP TABLE records"), std::invalid_argument);
}

TEST(StoreMutex, ExceptionWhileHoldingMarksItBroken) {
  // An empty Db is enough, since these tests use the lock and not the store.
  StoreMutex mutex(Db{});
  {
    auto guard = lock_db(mutex);
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(mutex.broken());
  // A guard taken and dropped inside a destructor that runs during unwinding
  // is not itself a failed holder.
  struct Cleanup {
    StoreMutex& m;
    ~Cleanup() { auto g = lock_db(m); }
  };
  // Here the exception is already in flight when the guard is taken, and still is when the guard
  // goes. In the next block it starts while the guard is held. Asking merely whether an exception
  // is in flight at release would treat both alike and break the mutex here.
  try {
    Cleanup c{mutex};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.broken());
  ASSERT_TRUE(lock_db(mutex));

  try {
    auto guard = lock_db(mutex);
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.broken());
  // Asked twice, because being refused must not clear the broken state.
  for (int i = 0; i < 2; ++i) {
    auto again = lock_db(mutex);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "数据库暂时不可用");
  }
  // The mutex itself was released: another thread can still get the answer.
  std::thread([&] { EXPECT_FALSE(lock_db(mutex)); }).join();
}

TEST(StoreMutex, SerialisesHolders) {
  StoreMutex mutex(Db{});
  // Plain ints on purpose: the mutex under test is what protects them. A second holder would find
  // `inside` above 1 and count an overlap.
  int inside = 0;
  int overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto g = lock_db(mutex);
        if (++inside != 1) ++overlaps;
        // Yielding while holding the lock gives the other threads a chance to get in if it does
        // not hold.
        std::this_thread::yield();
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
}

TEST_F(StoreTest, AnotherProcessHoldingTheWriteLockMakesStatementsWaitThenFail) {
  // The child reports on `ready` that it has the lock. `release` carries no data: closing the
  // parent's end is the signal to let go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::string file = path();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // An SQLite connection must not be used across a fork, so the child opens its own and leaves db_
  // alone. It ends with _exit so that the fixture's destructors do not run on the parent's
  // connection and folder. Codes 2 to 4 tell which step failed.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    sqlite3* other = nullptr;
    if (sqlite3_open(file.c_str(), &other) != SQLITE_OK) ::_exit(2);
    // IMMEDIATE takes the write lock at once, whereas a plain BEGIN waits for the first write.
    if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    (void)::read(release[0], &c, 1);  // returns when the parent closes its end
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  // Blocks until the lock is held. The parent has closed its own write end, so a child that dies
  // early gives end of file, and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  auto start = std::chrono::steady_clock::now();
  // The child does not let go before `release` is closed below, so this write has to use up its
  // whole wait.
  auto r = put_record(db_, "items", "A", "1", json::object());
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据正被另一个 Tandrel 使用，请稍后重试");
  // The store's wait is the 5000 ms that the "busy" case of the next test puts back. The lower
  // bound leaves a second of slack.
  EXPECT_GE(waited, std::chrono::milliseconds(4000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Once the other side lets go, the write goes through.
  EXPECT_TRUE(put_record(db_, "items", "A", "1", json::object()));
}

// Each cause answers the seller's text, told by SQLite's result code, and
// SQLite's own text goes to the log.
TEST_F(StoreTest, EachFailureAnswersItsCauseAndLogsSQLitesText) {
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string text;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"disk full",
       [this] {
         // The page limit answers the same code as a full disk.
         if (!db_.exec("PRAGMA max_page_count=" + scalar("PRAGMA page_count"))) return Status(fail("pragma"));
         // The file may not grow beyond its present page count, and a body of 20000 characters
         // does not fit without new pages.
         return put_record(db_, "items", "A", "big", json{{"text", std::string(20000, 'x')}});
       },
       "磁盘空间不足，未能保存", "database or disk is full"},
      {"read-only",
       [this] {
         // query_only makes SQLite refuse writes on this connection with its read-only code,
         // without touching file permissions, which would not stop root.
         if (!db_.exec("PRAGMA query_only=1")) return Status(fail("pragma"));
         return put_record(db_, "items", "A", "1", json::object());
       },
       "数据文件只读，未能保存", "attempt to write a readonly database"},
      {"busy",
       [this] {
         // The timeout is shortened just around each open_store and put back right after, so
         // connections opened by later cases get the usual wait.
         set_store_busy_timeout_ms(1);
         auto other = open_store(path());
         set_store_busy_timeout_ms(5000);
         if (!other || !other->exec("BEGIN IMMEDIATE")) return Status(fail("other"));
         // Moved into a local that lives until the end of the lambda; closing it earlier would
         // release the lock before the write below.
         auto other_db = std::move(*other);
         set_store_busy_timeout_ms(1);
         auto mine = open_store(path());
         set_store_busy_timeout_ms(5000);
         if (!mine) return Status(mine.failure());
         return put_record(*mine, "items", "A", "1", json::object());
       },
       "数据正被另一个 Tandrel 使用，请稍后重试", "database is locked"},
      {"damaged",
       [this] {
         if (!put_record(db_, "items", "A", "1", json{{"note", "DAMAGE-ME"}})) return Status(fail("put"));
         // The record has to be in the store file itself before its page is damaged, and closing
         // moves it there.
         db_ = Db();
         damage_page_holding(path(), "DAMAGE-ME");
         auto reopened = open_store(path());
         if (!reopened) return Status(reopened.failure());
         db_ = std::move(*reopened);
         auto listed = list_records(db_, "items");
         return listed ? Status() : Status(listed.failure());
       },
       "本地数据文件已损坏", "database disk image is malformed"},
      {"missing folder",
       [this] {
         // SQLite creates a missing file but not a missing folder.
         auto r = open_store((dir_ / "gone" / "assistant.sqlite3").string());
         return r ? Status() : Status(r.failure());
       },
       "找不到数据文件夹，未能保存", "unable to open database file"},
      {"anything else",
       [this] {
         if (!db_.exec("DROP TABLE records")) return Status(fail("drop"));
         return put_record(db_, "items", "A", "1", json::object());
       },
       "本地数据读写失败", "no such table: records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave their store limited, read-only, damaged or without a table, so the next one
    // needs a new store. It is opened before the capture starts, which keeps its output out of the
    // log.
    fresh_store();
    ::testing::internal::CaptureStderr();
    Status r = c.run();
    // The capture ends before the first assertion, which could otherwise leave the test with
    // stderr still redirected.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

// From the first damage a read meets, the connection writes nothing: a later
// write, and the commit of a transaction begun before, answer the damage; a
// normal close leaves the store file byte for byte as it was found and keeps
// the -wal apart. Setting it aside moves both under one new name, with the
// mark beside them naming them, and clears the mark.
TEST_F(StoreTest, DamageMetByAReadStopsEveryWriteAndTheCloseLeavesTheStoreAsFound) {
  reopen_with_a_damaged_page();
  // A fatal failure inside the helper returns from the helper only, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  // Taken before the writes below, which go to the -wal and leave the store file alone.
  const std::string as_found = file_bytes(path());
  EXPECT_FALSE(store_damage_marked(path()));
  ASSERT_TRUE(put_record(db_, "rules", "A", "kept-in-wal", json::object()));

  const std::string damaged = "本地数据文件已损坏";
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx) << tx.error();
  // Written while the damage is still unknown, so it succeeds; it is the commit further down that
  // has to be refused.
  ASSERT_TRUE(put_record(db_, "rules", "A", "begun-before", json::object()));
  // Listing reads through the items and so reaches the zeroed page. This is the moment the
  // connection learns of the damage and the mark is made.
  EXPECT_EQ(list_records(db_, "items").error(), damaged);
  EXPECT_TRUE(store_damage_marked(path()));
  EXPECT_EQ(tx->commit().error(), damaged);

  EXPECT_EQ(put_record(db_, "rules", "A", "after", json::object()).error(), damaged);
  EXPECT_EQ(remove_account_data(db_, "A").error(), damaged);
  EXPECT_EQ(append_audit(db_, "A", "x", "ok", "").error(), damaged);
  // A checkpoint would copy the -wal into the damaged file, so it is refused like any other write.
  EXPECT_EQ(db_.exec("PRAGMA wal_checkpoint(TRUNCATE)").error(), damaged);
  auto rule = find_record(db_, "rules", "A", "kept-in-wal");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_TRUE(rule->has_value()) << "reads of the sound pages go on";

  db_ = Db();  // a normal close
  EXPECT_TRUE(file_bytes(path()) == as_found) << "the damaged store was written to";
  // The last close normally copies the -wal into the store and deletes it. Its still being there
  // with content shows that this did not happen.
  const std::string wal_bytes = file_bytes(path() + "-wal");
  ASSERT_FALSE(wal_bytes.empty()) << "the close copied the -wal into the damaged store";
  auto set_aside = set_damaged_store_aside(path());
  ASSERT_TRUE(set_aside) << set_aside.error();
  ASSERT_TRUE(set_aside->has_value());
  // The outer result tells whether the move worked, the inner optional holds the new name.
  const std::string kept = **set_aside;
  EXPECT_EQ(fs::path(kept).parent_path(), dir_);
  EXPECT_NE(fs::path(kept).filename().string().find("damaged"), std::string::npos) << kept;
  // The old name has to be free, with no -wal left beside it, because a new store opened there
  // must not pick up the old one's pages.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_FALSE(fs::exists(path() + "-wal"));
  EXPECT_FALSE(store_damage_marked(path()));
  EXPECT_TRUE(file_bytes(kept) == as_found);
  EXPECT_TRUE(file_bytes(kept + "-wal") == wal_bytes);
  const std::string note = file_bytes(kept + ".damaged");
  EXPECT_NE(note.find("store: " + kept + "\n"), std::string::npos) << note;
  EXPECT_NE(note.find("wal: " + kept + "-wal\n"), std::string::npos) << note;
}

// Once another process marks the store damaged, this connection, which met
// no damage itself, commits nothing more: neither a transaction begun before
// the mark nor a later write reaches the store or its -wal, both answer the
// damage, reads go on, and a normal close leaves both as they were.
TEST_F(StoreTest, AMarkMadeByAnotherProcessStopsEveryCommitOfThisConnection) {
  reopen_with_a_damaged_page();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(put_record(db_, "rules", "A", "before-the-mark", json::object()));
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx) << tx.error();
  ASSERT_TRUE(put_record(db_, "rules", "A", "begun-before", json::object()));

  // Comes after the transaction has begun and written, so its commit is the first thing to run
  // into the mark. This connection has not read the damaged page itself.
  ASSERT_TRUE(testing::mark_damaged_from_another_process(path(), "items"));
  // Both copies are taken after the mark is made, so a later difference can come only from this
  // connection.
  const std::string store_bytes = file_bytes(path());
  const std::string wal_bytes = file_bytes(path() + "-wal");
  ASSERT_FALSE(wal_bytes.empty());

  const std::string damaged = "本地数据文件已损坏";
  // The connection has seen no error of its own, so the refusal has to come from looking for the
  // mark at commit time.
  EXPECT_EQ(tx->commit().error(), damaged);
  EXPECT_EQ(put_record(db_, "rules", "A", "after", json::object()).error(), damaged);
  EXPECT_EQ(append_audit(db_, "A", "x", "ok", "").error(), damaged);
  auto rule = find_record(db_, "rules", "A", "before-the-mark");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_TRUE(rule->has_value()) << "reads go on";
  EXPECT_TRUE(file_bytes(path()) == store_bytes) << "the marked store was written to";
  EXPECT_TRUE(file_bytes(path() + "-wal") == wal_bytes) << "the marked store's -wal was written to";

  db_ = Db();  // a normal close: no checkpoint into the marked store
  EXPECT_TRUE(file_bytes(path()) == store_bytes) << "the close wrote into the marked store";
  EXPECT_TRUE(file_bytes(path() + "-wal") == wal_bytes) << "the close changed the marked store's -wal";
}

// A set-aside moves the store's own -shm over a stale one under the kept name
// (a -shm is a cache SQLite rebuilds from the -wal), but never moves anything
// over a kept store or -wal: that refuses, and nothing moves.
TEST_F(StoreTest, ASetAsideReplacesAStaleShmButNeverAKeptStoreOrWal) {
  struct Case {
    const char* suffix;  // the file already under the kept name
    bool sets_aside;
  };
  // Runs once for each file that may already lie under the kept name; the empty suffix stands for
  // the kept store itself.
  for (const Case& c : {Case{"-shm", true}, Case{"-wal", false}, Case{"", false}}) {
    SCOPED_TRACE(std::string("stray kept") + c.suffix);
    // The fixture's connection must be closed before its folder is replaced. fresh_store does not
    // fit here, as it would open a new store in place of the damaged one.
    db_ = Db();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    testing::make_marked_damaged_store(path());
    // Without a -shm of its own, the store would have nothing to put over the stale one.
    ASSERT_TRUE(fs::exists(path() + "-shm"));
    // Cut once the name is noted, so the test knows it.
    ASSERT_TRUE(set_damaged_store_aside(path(), [](int change) { return change == 2; }).has_error());
    std::string kept;
    {
      std::ifstream in(path() + ".damaged");
      // The prefix "kept as: " is nine characters long, so substr(9) leaves the path. If several
      // such lines are present, the last one counts.
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("kept as: ")) kept = line.substr(9);
    }
    ASSERT_FALSE(kept.empty());
    std::ofstream(kept + c.suffix, std::ios::binary) << "stray";
    const std::string store_bytes = file_bytes(path());
    const std::string wal_bytes = file_bytes(path() + "-wal");
    const std::string shm_bytes = file_bytes(path() + "-shm");

    // Picks up the name from the mark and so runs into the stray file.
    auto set_aside = set_damaged_store_aside(path());
    if (!c.sets_aside) {
      ASSERT_FALSE(set_aside);
      EXPECT_EQ(set_aside.error(), "本地数据文件已损坏，且无法另存（" + path() + "）");
      EXPECT_EQ(file_bytes(kept + c.suffix), "stray");
      // The refusal keeps the mark, so the store is still known to be damaged and a later call can
      // try again.
      EXPECT_TRUE(store_damage_marked(path()));
      continue;
    }
    ASSERT_TRUE(set_aside) << set_aside.error();
    ASSERT_EQ(*set_aside, std::optional<std::string>(kept));
    EXPECT_TRUE(file_bytes(kept) == store_bytes);
    EXPECT_TRUE(file_bytes(kept + "-wal") == wal_bytes);
    // The -shm now holds the store's own bytes and no longer "stray".
    EXPECT_TRUE(file_bytes(kept + "-shm") == shm_bytes);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(store_damage_marked(path()));
  }
}

// A write stopped by the process's file-size limit says so, apart from a full
// disk: refused at once (EFBIG), or cut short part-way (SQLite's "full").
// Each runs in a child process, which alone gets the limit.
TEST_F(StoreTest, AFileSizeLimitIsToldApartFromAFullDisk) {
  ASSERT_TRUE(put_record(db_, "items", "A", "0", json{{"note", "x"}}));
  // The fixture's connection stays open, so the -wal keeps this size until the child writes to it.
  const auto wal_size = static_cast<rlim_t>(fs::file_size(path() + "-wal"));
  struct Case {
    const char* name;
    rlim_t limit;
  };
  // With a limit of 0 the first write to a file is refused. With wal_size + 100 the new data
  // starts at wal_size: the 24-byte header of a -wal frame still fits, but the page behind it is
  // cut off after the remaining 76 bytes.
  for (const Case& c : {Case{"refused at once", 0}, Case{"cut short part-way", wal_size + 100}}) {
    SCOPED_TRACE(c.name);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const std::string file = path();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(answer[0]);
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Lowers the soft limit and keeps the hard one that was just read.
      limit.rlim_cur = c.limit;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      std::string text = "no failure";
      {
        auto db = open_store(file);
        if (!db) {
          // The prefix makes a failure during opening differ from the expected text, so the test
          // also shows that the store still opens under the limit.
          text = "open: " + db.error();
        } else if (auto put = put_record(*db, "items", "A", "big", json{{"note", std::string(20000, 'x')}}); !put) {
          text = put.error();
        }
      }
      (void)!::write(answer[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buf[256];
    // Reads until end of file, which comes only because the parent closed its own write end first.
    // The child can answer despite its limit, since that applies to files and not to pipes.
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "超出系统允许的文件大小，未能保存");
  }
  // Without the limit, this process writes on.
  EXPECT_TRUE(put_record(db_, "items", "A", "after", json{{"note", std::string(20000, 'x')}}));
}

// A set-aside cut short (the store moved, its -wal not yet) finishes under the
// name it chose, so the two stay together.
TEST_F(StoreTest, ASetAsideCutShortFinishesUnderTheSameName) {
  reopen_with_a_damaged_page();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(put_record(db_, "rules", "A", "in-wal", json::object()));
  // This failing read is what marks the store as damaged; without it the close below would fold
  // the -wal into the store and delete it.
  ASSERT_FALSE(list_records(db_, "items"));
  db_ = Db();
  const std::string wal_bytes = file_bytes(path() + "-wal");
  ASSERT_FALSE(wal_bytes.empty());

  // As a set-aside stopped by a crash leaves it: the name chosen and noted in
  // the mark, the store file moved, its -wal not.
  const std::string chosen = (dir_ / "assistant-damaged-20261216-101010.sqlite3").string();
  // Appended, so what the mark already says stays. The "kept as: " line is where the next
  // set-aside looks for a name chosen earlier.
  std::ofstream(path() + ".damaged", std::ios::app) << "kept as: " << chosen << "\n";
  const std::string store_bytes = file_bytes(path());
  fs::rename(path(), chosen);
  // The mark stays under the old name although the store itself has moved, and that is how the
  // unfinished set-aside is noticed.
  ASSERT_TRUE(store_damage_marked(path()));

  auto kept = set_damaged_store_aside(path());
  ASSERT_TRUE(kept) << kept.error();
  // A newly chosen name would part the store from its -wal, and with it the writes that are only
  // in the -wal.
  EXPECT_EQ(*kept, chosen);
  EXPECT_TRUE(file_bytes(chosen + ".damaged").find("store: " + chosen + "\n") != std::string::npos);
  EXPECT_TRUE(file_bytes(chosen) == store_bytes);
  EXPECT_TRUE(file_bytes(chosen + "-wal") == wal_bytes);
  EXPECT_FALSE(fs::exists(path() + "-wal"));
  EXPECT_FALSE(store_damage_marked(path()));
}

// A store written by a newer program is refused before anything is written
// to it: every byte of the file stays as it was.
TEST_F(StoreTest, ANewerProgramsStoreIsRefusedAndLeftUnchanged) {
  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"newer schema version", "PRAGMA user_version=3"},
      {"extra column in records", "ALTER TABLE records ADD COLUMN updated_at INTEGER"},
      {"extra column in audit", "ALTER TABLE audit ADD COLUMN device TEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    ASSERT_TRUE(put_record(db_, "items", "A", "1", json::object()));
    ASSERT_TRUE(db_.exec(c.change));
    // Closing folds the -wal into the store, so the bytes read next include the change.
    db_ = Db();
    const std::string before = file_bytes(path());
    auto strict = open_store(path());
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "数据来自更新版本的 Tandrel，请升级后再打开");
    // Opening the store as found has to refuse as well, with the same text as the strict way.
    auto as_found = open_store_as_found(path());
    ASSERT_FALSE(as_found);
    EXPECT_EQ(as_found.error(), "数据来自更新版本的 Tandrel，请升级后再打开");
    EXPECT_EQ(file_bytes(path()), before);
  }
}

}  // namespace
}  // namespace tandrel
