// The local seller-desk actions end to end: the request command of the
// harness, the dispatcher and the store file.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/store.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"

namespace tandrel {
namespace {

using testing::Harness;
using testing::TempDir;

// Fixture with two demo shops on a signed-in store. Actions go through the harness `h`, while
// `message` and `count` open the store file themselves to plant data and to see rows that a
// snapshot does not show.
class DeskHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = testing::signed_in_data_dir(dir.path());
    db_path = data + "/assistant.sqlite3";
    {
      // The inner block ends this connection before the harness opens the same file.
      auto db = open_store(db_path);
      ASSERT_TRUE(db) << db.error();
      auto put = [&](std::string_view kind, std::string_view account, std::string_view id, json body) {
        ASSERT_TRUE(put_record(*db, kind, account, id, body));
      };
      put("accounts", "demo-a", "demo-a", {{"id", "demo-a"}, {"accountId", "demo-a"}, {"mode", "demo"}, {"name", "甲"}});
      put("accounts", "demo-b", "demo-b", {{"id", "demo-b"}, {"accountId", "demo-b"}, {"mode", "demo"}, {"name", "乙"}});
      // Both shops get the same conversation ids, so an action that ignored the shop would touch
      // the wrong records. All conversations share buyer 77, whose id the customer note is later
      // stored under.
      for (std::string shop : {"demo-a", "demo-b"}) {
        for (std::string c : {"c1", "c2"}) {
          put("sessions", shop, c, {{"id", c}, {"accountId", shop}, {"buyerId", "77"}, {"unread", 1}});
        }
      }
    }
    Harness::Options options;
    options.data_dir = data;
    h = std::make_unique<Harness>(options);
    ASSERT_TRUE(h->ready()) << h->setup_error().value_or("");
  }

  // Writes a message straight to the store while the harness is running. `mine` marks the seller's
  // messages, and `time` decides who spoke last in a conversation.
  void message(const std::string& id, const std::string& session, const std::string& text, bool mine, int time) {
    auto db = open_store(db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(put_record(*db, "messages", "demo-a", id,
                           {{"id", id}, {"accountId", "demo-a"}, {"sessionId", session}, {"text", text},
                            {"mine", mine}, {"time", time}}));
  }
  // Expects a query that yields one number. It throws on failure because gtest's ASSERT macros
  // need a function that returns void.
  std::int64_t count(const std::string& sql) {
    auto db = open_store(db_path);
    if (!db) throw std::runtime_error(db.error());
    auto st = db->prepare(sql);
    if (!st) throw std::runtime_error(st.error());
    auto row = st->step();
    if (!row || !*row) throw std::runtime_error("no row");
    return st->column_int(0);
  }
  json snapshot() {
    auto r = h->call("snapshot", json::object());
    if (!r.ok) throw std::runtime_error(r.error);
    return r.value;
  }
  // A rule for shop demo-a whose name equals its id, so a draft's `rule` can be traced back to it.
  json rule(const std::string& id, json keywords, int priority, const std::string& reply) {
    return {{"accountId", "demo-a"}, {"id", id},           {"name", id},
            {"keywords", keywords},  {"priority", priority}, {"reply", reply}};
  }

  TempDir dir;
  std::string db_path;
  std::unique_ptr<Harness> h;
};

// Works without the fixture, whose extra shops and conversations would change the counts. The
// store gets nothing but a signed-in session before the first start.
TEST(DeskHarnessFresh, SnapshotOfAFreshStore) {
  TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  testing::seed_signed_in_session(data + "/assistant.sqlite3");
  Harness::Options options;
  options.data_dir = data;
  Harness h(options);
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  auto r = h.call("snapshot", json::object());
  ASSERT_TRUE(r.ok) << r;
  // A fresh start shows the seeded demo workspace and nothing else.
  const std::map<std::string, std::size_t> sizes = {
      {"accounts", 6},      {"sessions", 5},      {"messages", 15},      {"orders", 3605},  {"items", 30},
      {"rules", 2},         {"drafts", 0},        {"quickReplies", 0},   {"customers", 0},  {"chatSettings", 0},
      {"sessionMeta", 0},   {"staff", 0},         {"customerProfiles", 0}, {"rentalSettings", 4},
      {"rentalDevices", 1200}, {"rentals", 3600}, {"logs", 0}};
  for (const auto& [kind, size] : sizes) {
    ASSERT_TRUE(r.value[kind].is_array()) << kind;
    EXPECT_EQ(r.value[kind].size(), size) << kind;
  }
  EXPECT_TRUE(r.value["cloudBackup"].is_object());
  EXPECT_TRUE(r.value["revision"].is_string());
  // The 17 lists above plus `cloudBackup` and `revision` make 19, so a newly added member fails
  // here until it is listed.
  EXPECT_EQ(r.value.size(), 19u);
  // Action names are matched with regard to case.
  EXPECT_EQ(h.call("SnapShot", json::object()).error, "未知本地操作");
}

TEST_F(DeskHarness, DraftsAndDemoPictures) {
  auto long_draft = h->call("draft_store", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"text", std::string(16001, 'x')}});
  EXPECT_EQ(long_draft.error, "草稿过长");
  // The surrounding blanks must come back unchanged; text is not trimmed when it is stored.
  ASSERT_TRUE(h->call("draft_store", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"text", " 稍后回复 "}}).ok);
  ASSERT_EQ(snapshot()["drafts"].size(), 1u);
  EXPECT_EQ(snapshot()["drafts"][0]["text"], " 稍后回复 ");
  // Text of nothing but blanks removes the draft instead of storing an empty one.
  ASSERT_TRUE(h->call("draft_store", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"text", "  "}}).ok);
  EXPECT_TRUE(snapshot()["drafts"].empty());

  // The prefix of the data URL is compared with regard to case, so the same picture is refused in
  // capitals. The count at the end shows that just the good call stored a message.
  auto bad = h->call("demo_image", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"imageUrl", "DATA:IMAGE/png;base64,AAAA"}});
  EXPECT_EQ(bad.error, "图片无效");
  auto good = h->call("demo_image", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"imageUrl", "data:image/png;base64,AAAA"}});
  ASSERT_TRUE(good.ok) << good;
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE kind='messages' AND account='demo-a'"), 1);
}

TEST_F(DeskHarness, RemovingAShopKeepsItsDedupRows) {
  message("m1", "c1", "包邮吗", false, 1);
  ASSERT_TRUE(h->call("rule_save", rule("r1", {"包邮"}, 0, "包邮的")).ok);
  auto run = h->call("rule_run", {{"accountId", "demo-a"}});
  ASSERT_TRUE(run.ok) << run;
  EXPECT_EQ(run.value["count"], 1);
  auto removed = h->call("account_remove", {{"accountId", "demo-a"}});
  ASSERT_TRUE(removed.ok) << removed;
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE account='demo-a'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE account='demo-a'"), 0);
  // The key is made of shop, conversation, message and rule. This row outlives the shop, while its
  // records and audit entries are gone.
  EXPECT_EQ(count("SELECT count(*) FROM dedup WHERE key='demo-a:c1:m1:r1'"), 1);
  // One account and two conversations: the other shop is untouched, even though its conversation
  // ids are the same.
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE account='demo-b'"), 3);
  std::set<std::string> ids;
  const json snap = snapshot();
  for (const auto& shop : snap["accounts"]) ids.insert(shop["id"].get<std::string>());
  EXPECT_EQ(ids.count("demo-a"), 0u);
  EXPECT_EQ(ids.count("demo-b"), 1u);
}

TEST_F(DeskHarness, RulePassEndToEnd) {
  json too_many = json::array();
  // 21 keywords, one more than the limit of 20.
  for (int i = 0; i < 21; ++i) too_many.push_back("k" + std::to_string(i));
  EXPECT_EQ(h->call("rule_save", rule("x", too_many, 0, "r")).error, "请输入 1 至 20 个有效关键词，每个不超过 100 字节");

  ASSERT_TRUE(h->call("rule_save", rule("low1", {" 包邮 "}, 5, "五号回复")).ok);
  ASSERT_TRUE(h->call("rule_save", rule("high", {"包邮"}, 10, "十号回复")).ok);
  ASSERT_TRUE(h->call("rule_save", rule("low2", {"包邮"}, 5, "又一个五号")).ok);
  ASSERT_TRUE(h->call("rule_save", rule("umlaut", {"ÄÖ"}, 0, "德语回复")).ok);
  // Three rules match this message, with priorities 5, 10 and 5. It must still give one draft,
  // from the rule with 10, although that one was saved second.
  message("m1", "c1", "请问 包邮 吗", false, 10);
  message("m2", "c2", "äö", false, 10);
  message("m3", "c2", "已拍", true, 20);  // the seller had the last word in c2

  auto first = h->call("rule_run", {{"accountId", "demo-a"}});
  ASSERT_TRUE(first.ok) << first;
  EXPECT_EQ(first.value["count"], 1);
  json drafts = snapshot()["drafts"];
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["text"], "十号回复");
  EXPECT_EQ(drafts[0]["rule"], "high");
  EXPECT_EQ(drafts[0]["sessionId"], "c1");

  ASSERT_TRUE(h->call("draft_store", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"text", ""}}).ok);
  // The draft was cleared, but the message counts as handled, so a second pass does not bring the
  // draft back.
  EXPECT_EQ(h->call("rule_run", {{"accountId", "demo-a"}}).value["count"], 0);
  EXPECT_TRUE(snapshot()["drafts"].empty());

  // Once the buyer speaks last again in c2, the keyword "ÄÖ" matches "äö".
  message("m4", "c2", "äö", false, 30);
  EXPECT_EQ(h->call("rule_run", {{"accountId", "demo-a"}}).value["count"], 1);
  EXPECT_EQ(snapshot()["drafts"][0]["text"], "德语回复");
  EXPECT_EQ(snapshot()["logs"][0]["detail"], "生成 1 条草稿，未发送消息");
}

TEST_F(DeskHarness, DeskRecords) {
  std::string chinese;
  // 4001 of these characters are 12,003 bytes in UTF-8 and are refused, while the 5000 ASCII
  // letters below pass, so the limit is not a plain count of characters.
  for (int i = 0; i < 4001; ++i) chinese += "注";
  EXPECT_EQ(h->call("customer_save", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"note", chinese}}).error,
            "备注不能超过 4000 字");
  auto ascii = h->call("customer_save", {{"accountId", "demo-a"}, {"sessionId", "c1"}, {"note", std::string(5000, 'a')}});
  ASSERT_TRUE(ascii.ok) << ascii;
  // The note is stored under the buyer of conversation c1 and not under the conversation's own id.
  EXPECT_EQ(ascii.value["id"], "77");
  // With nothing but the shop given, the defaults are filled in: suggestions on, sound off.
  auto settings = h->call("chat_settings_save", {{"accountId", "demo-a"}});
  ASSERT_TRUE(settings.ok) << settings;
  EXPECT_EQ(settings.value["suggest"], true);
  EXPECT_EQ(settings.value["sound"], false);
  json snap = snapshot();
  EXPECT_EQ(snap["customers"].size(), 1u);
  EXPECT_EQ(snap["chatSettings"].size(), 1u);
}

}  // namespace
}  // namespace tandrel
