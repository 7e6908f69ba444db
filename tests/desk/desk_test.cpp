/*
 * Tests the local desk actions, with a fresh environment in each test: the snapshot that windows
 * reload, drafts, demo messages and pictures, and the import, renaming and removal of shops. A
 * test seeds rows, runs an action by name, then checks the reply together with the records and
 * audit rows it left or did not leave. Snapshot tests also read and write the store directly,
 * because reloads share one cached text that must follow writes made outside the actions. Refusal
 * texts are compared exactly, since they show which check ran first.
 */
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/raw_json.hpp"
#include "desk/snapshot.hpp"
#include "support/desk_env.hpp"

namespace tandrel {
namespace {

using testing::DeskEnv;

// Sixteen record lists and logs, seventeen names in all. The reply's eighteenth member, revision,
// is checked apart because it is a string and not an array.
const char* kAllKeys[] = {"accounts",     "chatSettings",   "customerProfiles", "customers",  "drafts",  "items",
                          "logs",         "messages",       "orders",           "quickReplies", "rentalDevices",
                          "rentalSettings", "rentals",      "rules",            "sessionMeta", "sessions", "staff"};

TEST(Snapshot, FreshStoreHasSixteenEmptyListsAndEmptyLogs) {
  DeskEnv env;
  auto r = env.call("snapshot", json::object());
  ASSERT_TRUE(r) << r.error();
  // The lists, the logs and the revision the reply was read at.
  ASSERT_EQ(r->size(), 18u);
  for (const char* key : kAllKeys) {
    ASSERT_TRUE(r->contains(key)) << key;
    EXPECT_EQ((*r)[key], json::array()) << key;
  }
  EXPECT_TRUE((*r)["revision"].is_string());
}

TEST(Snapshot, TextMatchesTheParsedFormByteForByte) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.seed_shop("live-2", "live");
  env.seed_session("demo-1", "c1");
  // Escapes, non-ASCII text and numbers of every kind must survive unchanged.
  env.put("messages", "demo-1", "m1",
          {{"id", "m1"}, {"accountId", "demo-1"}, {"text", "引号\"和\\反斜杠\n换行 😀"}, {"time", -5},
           {"ratio", 0.25}, {"big", 18446744073709551615ull}, {"card", nullptr}, {"tags", {"a", "b"}}});
  env.put("rentals", "live-2", "r1", {{"id", "r1"}, {"accountId", "live-2"}, {"days", 3}});
  (void)env.with_db([](Db& db) { return append_audit(db, "demo-1", "演示消息", "success", "细节"); });

  // Both forms are read inside one with_db call, from the same handle and with no write between
  // them, so a difference can come only from how they are built.
  auto [text, value] = env.with_db([](Db& db) {
    auto t = desk::snapshot_text(db);
    auto v = desk::snapshot_value(db);
    if (!t || !v) throw std::runtime_error("snapshot read failed");
    return std::make_pair(*t, *v);
  });
  // The parsed value is rendered again in canonical form, and the snapshot text must agree with it
  // down to member order and escapes.
  EXPECT_EQ(text, jsonutil::canonical(value));
  EXPECT_EQ(value["messages"][0]["text"], "引号\"和\\反斜杠\n换行 😀");
  EXPECT_EQ(value["logs"][0]["action"], "演示消息");
}

TEST(Snapshot, LogsHoldTheNewestHundredRowsOfAllShops) {
  DeskEnv env;
  // Thirty quiet rows and then ninety busy ones make ids 1 to 120. The newest hundred are ids 120
  // down to 21, and id 21 is the quiet shop's old-20. The limit is therefore counted over both
  // shops together, not for each shop.
  env.with_db([](Db& db) {
    for (int i = 0; i < 30; ++i) (void)append_audit(db, "quiet", "a", "success", "old-" + std::to_string(i));
    for (int i = 0; i < 90; ++i) (void)append_audit(db, "busy", "a", "success", "new-" + std::to_string(i));
    return 0;
  });
  auto r = env.call("snapshot", json::object());
  ASSERT_TRUE(r) << r.error();
  const json& logs = (*r)["logs"];
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_EQ(logs[0]["detail"], "new-89");
  EXPECT_EQ(logs[0]["id"], 120);
  EXPECT_EQ(logs[99]["detail"], "old-20");  // the ten oldest rows of the quiet shop fell out
}

TEST(Snapshot, DamagedBodyAnswersTheReaderTextLikeAParse) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.with_db([](Db& db) {
    // The body breaks off after a comma. It has to be written with SQL, because put takes a JSON
    // value and so could not store text that fails to parse.
    auto st = db.exec("INSERT INTO records VALUES('items','demo-1','i1','{\"id\":\"i1\",')");
    if (!st) throw std::runtime_error(st.error());
    return 0;
  });
  // The expected text is taken from the record reader itself, so the test holds the two messages
  // equal without fixing their wording.
  auto expected = env.with_db([](Db& db) { return list_records(db, "items"); });
  ASSERT_FALSE(expected);
  EXPECT_EQ(env.error("snapshot", json::object()), expected.error());
}

// Windows reload the snapshot after every change and share one read of the
// store; a write by any road must still show in the next snapshot.
TEST(Snapshot, EveryWriteShowsInTheNextSnapshot) {
  DeskEnv env;
  env.seed_shop("demo-1");
  // The cases run in order and build on each other: the second retitles the item that the first
  // stored, and the last deletes it.
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<void(const json&)> check;
  };
  // Opens its own connection to the same database file, so the shared connection has no part in
  // the change and cannot be what announces it.
  auto other_connection = [&env](const std::string& sql) {
    auto db = open_store(env.dir() + "/assistant.sqlite3");
    if (!db) throw std::runtime_error(db.error());
    if (auto st = db->exec(sql); !st) throw std::runtime_error(st.error());
  };
  const Case cases[] = {
      {"put through the shared connection",
       [&] { env.put("items", "demo-1", "i1", {{"id", "i1"}, {"accountId", "demo-1"}, {"title", "一"}}); },
       [](const json& s) { EXPECT_EQ(s["items"].size(), 1u); }},
      {"update by another connection",
       [&] {
         other_connection("UPDATE records SET body='{\"accountId\":\"demo-1\",\"id\":\"i1\",\"title\":\"二\"}' "
                          "WHERE kind='items' AND id='i1'");
       },
       [](const json& s) { EXPECT_EQ(s["items"][0]["title"], "二"); }},
      {"audit row", [&] { (void)env.with_db([](Db& db) { return append_audit(db, "demo-1", "a", "success", "d"); }); },
       [](const json& s) { EXPECT_EQ(s["logs"].size(), 1u); }},
      {"delete by another connection", [&] { other_connection("DELETE FROM records WHERE kind='items'"); },
       [](const json& s) { EXPECT_EQ(s["items"], json::array()); }},
  };
  // A snapshot is taken before the first write, so even the first case has an earlier read that
  // must not be served again.
  ASSERT_TRUE(env.call("snapshot", json::object()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    auto first = env.call("snapshot", json::object());
    ASSERT_TRUE(first) << first.error();
    c.check(*first);
    // With no write in between, a repeated snapshot must be equal as a whole, its revision
    // included.
    auto again = env.call("snapshot", json::object());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
  }
}

// The text shared by windows that reload together is let go after the hold;
// a whole read after that reads the store again and answers the same text, and
// a drop that comes late spares the text of a newer read.
TEST(Snapshot, SharedTextIsLetGoAfterTheHoldAndAWholeReadStillAnswersTheSame) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.put("items", "demo-1", "i1", {{"id", "i1"}, {"accountId", "demo-1"}, {"title", "一"}});
  // Tells whether the shared text is still there. The store lock is held for the look, because the
  // text may be dropped while the test is polling.
  auto held = [&env] {
    auto db = lock_db(env.state().store());
    return !env.state().snapshot_cache().text.empty();
  };
  // Calls the action function directly and takes the raw text of its reply, so answers are
  // compared byte for byte and not as parsed values.
  auto whole = [&env] {
    auto r = desk::snapshot_action(env.state(), json::object());
    if (!r) throw std::runtime_error(r.error());
    return std::string(raw_json::text(*r));
  };
  // An hour is far longer than the test runs, so the text cannot lapse between the first read and
  // its repeat.
  env.state().set_snapshot_hold(std::chrono::hours(1));
  const std::string first = whole();
  ASSERT_TRUE(held());
  EXPECT_EQ(whole(), first);  // from the shared text

  // A short hold for the next fill: the text goes, and the first fill's long
  // wait no longer matters.
  env.state().set_snapshot_hold(std::chrono::milliseconds(50));
  env.put("items", "demo-1", "i2", {{"id", "i2"}, {"accountId", "demo-1"}, {"title", "二"}});
  const std::string second = whole();
  EXPECT_NE(second, first);
  // Polls for up to 30 seconds although the hold is 50 ms, which leaves room for a slow machine.
  // The loop ends as soon as the text is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(held());
  EXPECT_EQ(whole(), second);
  EXPECT_EQ(json::parse(second)["items"].size(), 2u);

  // A newer fill keeps its own hold over the drop planned for an older one.
  env.put("items", "demo-1", "i3", {{"id", "i3"}, {"accountId", "demo-1"}, {"title", "三"}});
  // This fill plans a drop after 50 ms, while the next one is held for an hour. The 300 ms sleep
  // lets the older drop come due with the newer text in place, and that text must still be there
  // afterwards.
  whole();
  env.state().set_snapshot_hold(std::chrono::hours(1));
  env.put("items", "demo-1", "i4", {{"id", "i4"}, {"accountId", "demo-1"}, {"title", "四"}});
  const std::string newest = whole();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(held());
  EXPECT_EQ(whole(), newest);
  EXPECT_EQ(json::parse(newest)["items"].size(), 4u);
}

TEST(LocalAction, NamesAreComparedWholeAndExactly) {
  DeskEnv env;
  // Different case, a trailing space, an extra underscore and an empty name are each refused. So
  // is sync_items, which belongs to the live actions and is not known here.
  for (const char* name : {"SnapShot", "snapshot ", "", "rule_Run", "account_import_", "sync_items"}) {
    EXPECT_EQ(env.error(name, json::object()), "未知本地操作") << name;
  }
}

TEST(LocalAction, SessionIdLimitCountsBytesAfterTrimming) {
  DeskEnv env;
  env.seed_shop("demo-1");
  std::string id160(160, 'c');
  env.seed_session("demo-1", id160);
  // Two spaces in front and an ideographic space behind make the raw id longer than 160 bytes. It
  // passes because it is trimmed before it is measured, and that trimming covers the Unicode space
  // too.
  auto ok = env.call("read_local", {{"accountId", "demo-1"}, {"sessionId", "  " + id160 + "\u3000"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["unread"], 0);
  EXPECT_EQ((*env.find("sessions", "demo-1", id160))["unread"], 0);

  EXPECT_EQ(env.error("read_local", {{"accountId", "demo-1"}, {"sessionId", id160 + "c"}}), "sessionId 不能为空且不能超过 160 字节");

  EXPECT_EQ(env.error("read_local", {{"accountId", "demo-1"}, {"sessionId", "nope"}}), "记录不存在");
  // A damaged conversation body is not edited into something else.
  env.put("sessions", "demo-1", "odd", json::array({1, 2}));
  // All three actions answer as if a conversation whose body is not an object did not exist.
  for (const char* action : {"read_local", "draft_save", "demo_send"}) {
    EXPECT_EQ(env.error(action, {{"accountId", "demo-1"}, {"sessionId", "odd"}, {"text", "x"}}), "记录不存在") << action;
  }
  EXPECT_EQ(*env.find("sessions", "demo-1", "odd"), json::array({1, 2}));
}

TEST(DraftStore, ChecksTheConversationBeforeTheLengthAndKeepsTextUntrimmed) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.seed_session("demo-1", "c1");

  // The text is over the length limit as well, so this answer shows that the conversation is
  // looked up first.
  EXPECT_EQ(env.error("draft_store", {{"accountId", "demo-1"}, {"sessionId", "c9"}, {"text", std::string(20000, 'x')}}),
            "记录不存在");

  EXPECT_EQ(env.error("draft_store", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"text", std::string(16001, 'x')}}),
            "草稿过长");
  EXPECT_FALSE(env.find("drafts", "demo-1", "c1"));

  // Two spaces, 15996 letters and two spaces make 16000 bytes. This is accepted while the 16001
  // bytes above were refused, and the outer spaces must come back unchanged.
  std::string exact = "  " + std::string(15996, 'x') + "  ";
  auto stored = env.call("draft_store", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"text", exact}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, (json{{"ok", true}}));
  auto draft = env.find("drafts", "demo-1", "c1");
  ASSERT_TRUE(draft);
  EXPECT_EQ((*draft)["text"], exact);
  EXPECT_EQ((*draft)["sessionId"], "c1");
}

TEST(DraftStore, BlankOrMissingTextRemovesTheDraft) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.seed_session("demo-1", "c1");
  // The cases are white space, a missing text and a number. Null marks the missing one, since the
  // payload is then sent without a text member.
  for (json text : {json(" \t\u3000"), json(nullptr), json(5)}) {
    // The old draft is put back on each round, or the later cases would have nothing to remove and
    // would pass without doing anything.
    env.put("drafts", "demo-1", "c1", {{"id", "c1"}, {"text", "旧草稿"}});
    json payload = {{"accountId", "demo-1"}, {"sessionId", "c1"}};
    if (!text.is_null()) payload["text"] = text;
    auto r = env.call("draft_store", payload);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"ok", true}}));
    EXPECT_FALSE(env.find("drafts", "demo-1", "c1")) << text;
  }
  // Nothing to remove is no error either.
  auto again = env.call("draft_store", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"text", ""}});
  EXPECT_TRUE(again);
}

TEST(DraftSave, TrimsTheTextAndReplacesARuleDraftWhole) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.seed_session("demo-1", "c1");
  // The seeded draft carries a rule member that the save does not send. It must be gone
  // afterwards, which a merge of old and new members would not achieve.
  env.put("drafts", "demo-1", "c1", {{"id", "c1"}, {"text", "规则回复"}, {"rule", "r1"}});
  auto r = env.call("draft_save", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"text", "  亲，在的 \n"}});
  ASSERT_TRUE(r) << r.error();
  auto draft = env.find("drafts", "demo-1", "c1");
  ASSERT_TRUE(draft);
  EXPECT_EQ(*draft, *r);
  EXPECT_EQ((*draft)["text"], "亲，在的");
  EXPECT_FALSE(draft->contains("rule"));
  EXPECT_EQ((*draft)["accountId"], "demo-1");

  // Blank text is refused here, while draft_store takes it as a request to remove the draft.
  EXPECT_EQ(env.error("draft_save", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"text", "   "}}),
            "text 不能为空且不能超过 8000 字节");
}

TEST(DemoSend, StoresTheMessageUpdatesTheConversationAndAudits) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.seed_session("demo-1", "c1");
  env.put("drafts", "demo-1", "c1", {{"id", "c1"}, {"text", "草稿"}});
  // One call has four effects, all checked below: the trimmed message is stored, the conversation
  // takes its text and time with no unread left, the draft is removed, and one audit row is
  // written.
  auto r = env.call("demo_send", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"text", " 已发货 "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "已发货");
  EXPECT_EQ((*r)["mine"], true);
  EXPECT_EQ((*r)["id"].get<std::string>().size(), 36u);
  auto stored = env.find("messages", "demo-1", (*r)["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *r);
  auto session = *env.find("sessions", "demo-1", "c1");
  EXPECT_EQ(session["lastText"], "已发货");
  EXPECT_EQ(session["unread"], 0);
  // The two times must be equal, so the conversation may not take a clock reading of its own.
  EXPECT_EQ(session["time"], (*r)["time"]);
  EXPECT_EQ(session["buyerId"], "42");  // untouched members stay
  EXPECT_FALSE(env.find("drafts", "demo-1", "c1"));
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE account='demo-1' AND action='演示消息' AND "
                      "detail='消息仅写入本地演示数据'"),
            1);
}

TEST(DemoSend, RefusesRealShopsAndUnknownShopsBeforeLookingAtTheConversation) {
  DeskEnv env;
  env.seed_shop("live-1", "live");
  env.put("accounts", "odd-1", "odd-1", {{"id", "odd-1"}});  // no mode at all
  struct Case {
    const char* shop;
    const char* error;
  } cases[] = {{"live-1", "真实消息请在官方聊天窗口发送"}, {"odd-1", "真实消息请在官方聊天窗口发送"}, {"demo-9", "记录不存在"}};
  // The conversation is missing in all three cases. If it were looked up first, the first two
  // would answer that the record does not exist. A shop without a mode is treated like a real one.
  for (const auto& c : cases) {
    EXPECT_EQ(env.error("demo_send", {{"accountId", c.shop}, {"sessionId", "missing"}, {"text", "hi"}}), c.error) << c.shop;
  }
  EXPECT_EQ(env.count("SELECT count(*) FROM records WHERE kind='messages'"), 0);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit"), 0);
}

TEST(DemoImage, AcceptsOnlyTheLowerCaseDataImagePrefix) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.seed_session("demo-1", "c1");
  env.put("drafts", "demo-1", "c1", {{"id", "c1"}, {"text", "留着"}});
  // The bare prefix with nothing behind it is enough. An upper-case scheme, a web address and a
  // data URL of another type are refused.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {{"data:image/", true},
               {"data:image/png;base64,iVBORw0KGgo=", true},
               {"DATA:IMAGE/png;base64,iVBORw0KGgo=", false},
               {"https://img.example/a.png", false},
               {" data:text/plain,x", false}};
  for (const auto& c : cases) {
    auto r = env.call("demo_image", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"imageUrl", c.url}});
    if (!c.ok) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), "图片无效") << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ((*r)["text"], "[图片]");
    EXPECT_EQ((*r)["imageUrl"], c.url);
    EXPECT_TRUE(env.find("messages", "demo-1", (*r)["id"].get<std::string>()));
  }
  auto session = *env.find("sessions", "demo-1", "c1");
  EXPECT_EQ(session["lastText"], "[图片]");
  EXPECT_EQ(session["unread"], 3);  // a picture leaves the unread count alone
  EXPECT_TRUE(env.find("drafts", "demo-1", "c1"));
  // Two of the five cases are accepted, which gives two messages. Unlike demo_send, this action
  // writes no audit row for them.
  EXPECT_EQ(env.count("SELECT count(*) FROM audit"), 0);
  EXPECT_EQ(env.count("SELECT count(*) FROM records WHERE kind='messages'"), 2);

  env.seed_shop("live-1", "live");
  // No conversation c1 was seeded for live-1, so this answer comes from the check of the shop's
  // mode and not from a failed lookup.
  EXPECT_EQ(env.error("demo_image", {{"accountId", "live-1"}, {"sessionId", "c1"}, {"imageUrl", "data:image/"}}), "仅用于本地演示");
}

TEST(DemoImage, ImageTextIsCappedLikeAnUpload) {
  DeskEnv env;
  env.seed_shop("demo-1");
  env.seed_session("demo-1", "c1");
  // The prefix is 22 bytes long, so the padding brings the text to 15000001 bytes, one more than
  // the limit.
  std::string huge = "data:image/png;base64," + std::string(15000000 - 22 + 1, 'A');
  EXPECT_EQ(env.error("demo_image", {{"accountId", "demo-1"}, {"sessionId", "c1"}, {"imageUrl", huge}}),
            "imageUrl 不能为空且不能超过 15000000 字节");
}

TEST(AccountRemove, DeletesEveryRowOfTheShopButKeepsDedup) {
  DeskEnv env;
  env.seed_shop("live-1", "live");
  env.seed_session("live-1", "c1");
  env.seed_shop("live-2", "live");
  env.seed_session("live-2", "c1");
  // Credentials, audit rows for both shops and a dedup key are added, so each table that the
  // removal clears or spares has a row to show it.
  env.with_db([](Db& db) {
    (void)store_credentials(db, "live-1", {{"unb", "1"}, {"cookie2", "x"}, {"_m_h5_tk", "t_1"}});
    (void)append_audit(db, "live-1", "a", "success", "");
    (void)append_audit(db, "live-2", "a", "success", "");
    (void)db.exec("INSERT INTO dedup VALUES('live-1:c1:m1:r1')");
    return 0;
  });
  auto r = env.call("account_remove", {{"accountId", " live-1 "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"ok", true}}));
  EXPECT_EQ(env.count("SELECT count(*) FROM records WHERE account='live-1'"), 0);
  EXPECT_EQ(env.count("SELECT count(*) FROM credentials WHERE account='live-1'"), 0);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE account='live-1'"), 0);
  // The dedup key begins with the removed shop's id and must still outlive the shop.
  EXPECT_EQ(env.count("SELECT count(*) FROM dedup"), 1);
  // The other shop keeps its own record and its conversation. That conversation is also called c1,
  // so a removal that matched on the conversation id would show here.
  EXPECT_EQ(env.count("SELECT count(*) FROM records WHERE account='live-2'"), 2);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE account='live-2'"), 1);

  // Removing a shop twice is an error, whereas quick_remove accepts an id that is already gone.
  EXPECT_EQ(env.error("account_remove", {{"accountId", "live-1"}}), "记录不存在");

  // A shop whose record is damaged can still be removed.
  env.put("accounts", "live-3", "live-3", "not an object");
  // The stored body is a JSON string and not an object. Removal needs the row to exist, but must
  // not depend on reading it.
  ASSERT_TRUE(env.call("account_remove", {{"accountId", "live-3"}}));
  EXPECT_FALSE(env.find("accounts", "live-3", "live-3"));
}

TEST(AccountRename, ChangesOnlyTheNameAndRefusesBlanks) {
  DeskEnv env;
  env.seed_shop("live-1", "live");
  auto r = env.call("account_rename", {{"accountId", "live-1"}, {"name", "  新名字 "}});
  ASSERT_TRUE(r) << r.error();
  // All members are spelled out, so a lost or altered mode or status fails the test along with a
  // wrong name.
  json expected = {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "新名字"}, {"mode", "live"}, {"status", "online"}};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(*env.find("accounts", "live-1", "live-1"), expected);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit"), 0);

  EXPECT_EQ(env.error("account_rename", {{"accountId", "live-1"}, {"name", "   "}}), "name 不能为空且不能超过 180 字节");
  EXPECT_EQ(env.error("account_rename", {{"accountId", "live-9"}, {"name", "x"}}), "记录不存在");
}

TEST(AccountImport, PastedCookiesBecomeAShop) {
  DeskEnv env;
  EXPECT_EQ(env.error("account_import", {{"cookies", "  "}}), "cookies 不能为空且不能超过 64000 字节");
  auto r = env.call("account_import", {{"cookies", "unb=2200; cookie2=c2; _m_h5_tk=abc_1"}, {"name", "小店"}});
  ASSERT_TRUE(r) << r.error();
  // The shop id is "live-" followed by the unb cookie, so unb=2200 gives live-2200.
  EXPECT_EQ((*r)["id"], "live-2200");
  EXPECT_EQ(*env.find("accounts", "live-2200", "live-2200"), *r);
  // A first character other than a brace shows that the cookies were not stored as plain JSON
  // text.
  EXPECT_EQ(env.count("SELECT count(*) FROM credentials WHERE account='live-2200' AND substr(cookies,1,1)<>'{'"), 1);
}

TEST(RentalRoute, UnknownShopFirstThenRefusedWithoutWriting) {
  DeskEnv env;
  env.seed_shop("demo-1");
  EXPECT_EQ(env.error("rental_settings_save", {{"accountId", "demo-9"}, {"enabled", true}}), "记录不存在");
  EXPECT_EQ(env.error("rental_save", json::object()), "accountId 不能为空且不能超过 100 字节");
  // A refusal inside the rental handler is rolled back with the rest.
  EXPECT_EQ(env.error("rental_settings_save", {{"accountId", "demo-1"}, {"enabled", 1}}), "请选择是否开启租赁模式");
  // These actions refuse until rental mode is on for the shop. The enabled flag in their own
  // payload does not count.
  for (const char* action : {"rental_save", "rental_device_save", "rental_devices_import_preview",
                             "rental_devices_import"}) {
    EXPECT_EQ(env.error(action, {{"accountId", "demo-1"}, {"enabled", true}}), "请先在账号管理中开启此店铺的租赁模式")
        << action;
  }
  // The one record is the shop seeded at the start, so no settings, rentals or devices were stored
  // by the refused calls.
  EXPECT_EQ(env.count("SELECT count(*) FROM records"), 1);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit"), 0);
  // The transaction was closed: a later write still works.
  EXPECT_TRUE(env.call("account_rename", {{"accountId", "demo-1"}, {"name", "x"}}));
}

}  // namespace
}  // namespace tandrel
