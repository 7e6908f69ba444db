/*
 * Checks the desk actions that store a seller's own records: quick replies, customer notes,
 * conversation flags and chat settings. The fixture seeds one live shop with two conversations
 * that share a buyer, and its helpers fill in that shop's id when a payload lacks one. Tests
 * compare the reply or refusal text, then read the rows back through the environment, so the
 * answer and the stored record are held to the same values. GoogleTest builds a new fixture for
 * each test, so record counts start afresh.
 */
#include <gtest/gtest.h>

#include "support/desk_env.hpp"

namespace tandrel {
namespace {

using testing::DeskEnv;

class DeskRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.seed_shop("live-1", "live");
    env.seed_session("live-1", "c1", "777");
    env.seed_session("live-1", "c2", "777");  // the same buyer in a second conversation
  }
  ActionResult call(const std::string& action, json payload) {
    // A payload that names its own accountId keeps it, which is how the refusal cases reach an
    // unknown shop or a blank id.
    if (!payload.contains("accountId")) payload["accountId"] = "live-1";
    return env.call(action, std::move(payload));
  }
  std::string error(const std::string& action, json payload) {
    if (!payload.contains("accountId")) payload["accountId"] = "live-1";
    return env.error(action, std::move(payload));
  }
  DeskEnv env;
};

TEST_F(DeskRecordsTest, QuickSaveTrimsRequiredTextsAndCutsTheOthers) {
  // One space, 43 letters and one space make 45 characters. The stored group is the first 40 of
  // them, so the leading space stays and 39 letters follow it.
  std::string group45 = " " + std::string(43, 'g') + " ";
  auto r = call("quick_save", {{"name", " 问候 "}, {"text", " 您好，在的 "}, {"group", group45}, {"shortcut", " /hi "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"].get<std::string>().size(), 36u);
  EXPECT_EQ((*r)["name"], "问候");
  EXPECT_EQ((*r)["text"], "您好，在的");
  EXPECT_EQ((*r)["group"], group45.substr(0, 40));
  EXPECT_EQ((*r)["shortcut"], " /hi ");
  EXPECT_EQ(*env.find("quickReplies", "live-1", (*r)["id"].get<std::string>()), *r);
  EXPECT_EQ(r->size(), 7u);

  // Characters, not bytes: 31 Chinese characters are cut to 30.
  std::string shortcut31;
  for (int i = 0; i < 31; ++i) shortcut31 += "快";
  auto cut = call("quick_save", {{"id", ""}, {"name", "n"}, {"text", "t"}, {"shortcut", shortcut31}});
  ASSERT_TRUE(cut) << cut.error();
  // Each of these characters takes three bytes in UTF-8, so 30 characters are the first 90 bytes.
  EXPECT_EQ((*cut)["shortcut"], shortcut31.substr(0, 90));
  EXPECT_NE((*cut)["id"], (*r)["id"]);

  // Saving under a known id overwrites that record: the count stays at two, and the group that was
  // not sent comes back empty.
  auto same = call("quick_save", {{"id", (*r)["id"]}, {"name", "改"}, {"text", "t"}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(env.list("quickReplies").size(), 2u);
  EXPECT_EQ((*same)["group"], "");
}

TEST_F(DeskRecordsTest, RefusalsNameTheFieldAndWriteNothing) {
  struct Case {
    const char* action;
    json payload;
    std::string error;
  } cases[] = {
      {"quick_save", {{"id", "   "}, {"name", "n"}, {"text", "t"}}, "id 不能为空且不能超过 100 字节"},
      {"quick_save", {{"name", std::string(121, 'n')}, {"text", "t"}}, "name 不能为空且不能超过 120 字节"},
      {"quick_save", {{"name", "n"}, {"text", std::string(12001, 't')}}, "text 不能为空且不能超过 12000 字节"},
      {"quick_remove", json::object(), "id 不能为空且不能超过 100 字节"},
      {"customer_save", {{"sessionId", " "}}, "sessionId 不能为空且不能超过 160 字节"},
      {"customer_save", {{"sessionId", "c9"}}, "记录不存在"},
      {"session_meta_save", {{"sessionId", "c9"}}, "记录不存在"},
      {"chat_settings_save", {{"accountId", "live-9"}}, "记录不存在"},
      {"chat_settings_save", {{"accountId", " "}}, "accountId 不能为空且不能超过 100 字节"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.action, c.payload), c.error) << c.action << c.payload.dump();
  }
  // The fixture's shop and conversation rows are of other kinds, so zero means that no refused
  // call left a record.
  EXPECT_EQ(env.count("SELECT count(*) FROM records WHERE kind IN ('quickReplies','customers','sessionMeta','chatSettings')"), 0);
}

TEST_F(DeskRecordsTest, QuickRemoveDeletesAndToleratesUnknownIds) {
  auto saved = call("quick_save", {{"id", "q1"}, {"name", "n"}, {"text", "t"}});
  ASSERT_TRUE(saved) << saved.error();
  for (const char* id : {"q1", "q1", "never"}) {
    auto r = call("quick_remove", {{"id", id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"ok", true}}));
  }
  EXPECT_FALSE(env.find("quickReplies", "live-1", "q1"));
}

TEST_F(DeskRecordsTest, CustomerNoteLimitCountsBytes) {
  std::string chinese4001;
  for (int i = 0; i < 4001; ++i) chinese4001 += "备";
  // 4001 characters of three bytes make 12003 bytes, just past the 12000 that the ASCII cases
  // below show to be accepted.
  EXPECT_EQ(error("customer_save", {{"sessionId", "c1"}, {"note", chinese4001}}), "备注不能超过 4000 字");

  struct Case {
    std::string note;
    bool ok;
  } cases[] = {{std::string(5000, 'a'), true}, {std::string(12000, 'a'), true}, {std::string(12001, 'a'), false}};
  for (const auto& c : cases) {
    auto r = call("customer_save", {{"sessionId", "c1"}, {"note", c.note}});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.note.size();
  }
}

TEST_F(DeskRecordsTest, CustomerBelongsToTheStoredBuyer) {
  std::string name61(61, 'n');
  // The payload's buyerId 999 loses to the 777 stored with the conversation, and 777 becomes the
  // record's id.
  auto r = call("customer_save",
                {{"sessionId", "c1"}, {"buyerId", "999"}, {"name", name61}, {"tags", " 老客户 "}, {"note", " 爱砍价 "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"], "777");
  EXPECT_EQ((*r)["name"], name61.substr(0, 60));
  EXPECT_EQ((*r)["tags"], " 老客户 ");
  EXPECT_EQ((*r)["note"], " 爱砍价 ");
  // The second conversation with the same buyer edits the same record.
  auto again = call("customer_save", {{"sessionId", "c2"}, {"note", "换了"}});
  ASSERT_TRUE(again) << again.error();
  auto customers = env.list("customers");
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["note"], "换了");
  EXPECT_EQ(customers[0]["name"], "");  // replaced whole, never merged

  // A blank buyer in the stored conversation is refused even though the payload offers a usable
  // one.
  env.put("sessions", "live-1", "c3", {{"id", "c3"}, {"accountId", "live-1"}, {"buyerId", "  "}});
  EXPECT_EQ(error("customer_save", {{"sessionId", "c3"}, {"buyerId", "777"}}), "buyerId 不能为空且不能超过 100 字节");
}

TEST_F(DeskRecordsTest, OnlyJsonBooleansCountForFlags) {
  // The string "true" is not a JSON boolean, so pinned falls back to false while done keeps its
  // real true.
  auto meta = call("session_meta_save", {{"sessionId", "c1"}, {"pinned", "true"}, {"done", true}});
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, (json{{"id", "c1"}, {"accountId", "live-1"}, {"pinned", false}, {"done", true}}));
  EXPECT_EQ(*env.find("sessionMeta", "live-1", "c1"), *meta);

  auto defaults = call("chat_settings_save", json::object());
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ((*defaults)["suggest"], true);
  EXPECT_EQ((*defaults)["sound"], false);
  EXPECT_EQ((*defaults)["id"], "live-1");
  EXPECT_TRUE((*defaults)["updatedAt"].is_number_integer());

  // Zero and null are not booleans either, so suggest returns to its default of true and sound to
  // false.
  auto odd = call("chat_settings_save", {{"suggest", 0}, {"sound", nullptr}});
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["suggest"], true);
  EXPECT_EQ((*odd)["sound"], false);
  // Both flags are set against their defaults, so the stored values cannot have come from a
  // fallback.
  auto set = call("chat_settings_save", {{"suggest", false}, {"sound", true}});
  ASSERT_TRUE(set);
  EXPECT_EQ((*env.find("chatSettings", "live-1", "live-1"))["sound"], true);
  EXPECT_EQ((*env.find("chatSettings", "live-1", "live-1"))["suggest"], false);
}

}  // namespace
}  // namespace tandrel
