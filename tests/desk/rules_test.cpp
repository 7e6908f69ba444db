/*
 * Checks how keyword rules are matched, ordered, stored and run against the newest message of a
 * conversation to draft a reply. The first three tests call the desk helpers directly on JSON
 * built in place. The others go through named actions on a DeskEnv, where save stores rules,
 * message writes message records directly, and run makes one pass and returns the number of drafts
 * it made. Drafts and dedup rows left by one pass change the next, so the order of calls inside a
 * test matters.
 */
#include <gtest/gtest.h>

#include "desk/rules.hpp"
#include "support/desk_env.hpp"

namespace tandrel {
namespace {

using testing::DeskEnv;

// Builds a rule as JSON so that a case can hold values of the wrong type. An empty mode leaves the
// matchMode key out, which is not the same input as an unknown mode. enabled is json rather than
// bool so the string "true" can be passed.
json rule(json keywords, std::string mode = "any", json enabled = true) {
  json r = {{"id", "r"}, {"accountId", "live-1"}, {"keywords", std::move(keywords)}, {"enabled", std::move(enabled)}};
  if (!mode.empty()) r["matchMode"] = mode;
  return r;
}

// Both text and keywords are trimmed and compared without regard to case, beyond ASCII too. "any"
// needs one keyword inside the text, "all" needs each of them, and "exact" needs the whole trimmed
// text to equal a keyword. Entries that are blank or not strings can't match.
TEST(RuleMatches, Table) {
  struct Case {
    json rule;
    std::string text;
    bool match;
  } cases[] = {
      {rule({" 包邮 "}), "请问 包邮 吗", true},
      {rule({"ÄÖ"}), "äö", true},
      {rule({"äö"}), "  ÄÖ  ", true},
      {rule({"ПРИВЕТ"}), "привет мир", true},
      {rule({" Hello "}, ""), "say HELLO there", true},  // no matchMode: like "any"
      {rule({"包邮", "顺丰"}, "all"), "包邮吗？顺丰可以吗", true},
      {rule({"包邮", "顺丰"}, "all"), "包邮吗", false},
      {rule({" Hello "}, "exact"), " hello ", true},
      {rule({"hello"}, "exact"), "hello there", false},
      {rule({"hello"}, "Exact"), "say hello", true},  // compared exactly: anything else is "any"
      {rule({"hello"}, "any", false), "hello", false},
      {rule({"hello"}, "any", "true"), "hello", false},
      {rule({"   ", 5, nullptr}), "anything", false},  // no usable keyword
      {rule("hello"), "hello", false},                 // keywords not an array
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desk::rule_matches(c.rule, c.text), c.match) << c.rule.dump() << " / " << c.text;
  }
  // A missing enabled flag counts as off, just like the string "true" above: only a boolean true
  // switches a rule on.
  json no_enabled = rule({"hello"});
  no_enabled.erase("enabled");
  EXPECT_FALSE(desk::rule_matches(no_enabled, "hello"));
}

TEST(SortRulesByPriority, StableLargerFirstWithOddKeysAsZero) {
  // A discarded json value stands for "no priority key at all", which differs from a key holding
  // null.
  auto make = [](std::string id, json priority) {
    json r = {{"id", id}};
    if (!priority.is_discarded()) r["priority"] = priority;
    return r;
  };
  // Only integers that fit the signed range count as priorities. B (10) leads, A and C (5) keep
  // their order, then text, frac, none, huge and zero all rank as 0 in input order. neg keeps its
  // -3 and so comes last.
  std::vector<json> rules = {make("A", 5),       make("B", 10),  make("C", 5),   make("text", "50"),
                             make("frac", 7.5),  make("none", json(json::value_t::discarded)),
                             make("neg", -3),    make("huge", 18446744073709551615ull), make("zero", 0)};
  desk::sort_rules_by_priority(rules);
  std::vector<std::string> order;
  for (const auto& r : rules) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C", "text", "frac", "none", "huge", "zero", "neg"}));

  // Long lists keep the same stable order.
  std::vector<json> many;
  // Gives 15 rules for each of the priorities 2, 1 and 0, with ids rising inside each group. Short
  // lists can come out in order even from an unstable sort, so the length matters here.
  for (int i = 0; i < 45; ++i) many.push_back({{"id", i}, {"priority", i % 3}});
  desk::sort_rules_by_priority(many);
  for (std::size_t i = 1; i < many.size(); ++i) {
    int p0 = many[i - 1]["priority"], p1 = many[i]["priority"];
    ASSERT_GE(p0, p1);
    if (p0 == p1) ASSERT_LT(many[i - 1]["id"].get<int>(), many[i]["id"].get<int>());
  }
}

TEST(AnyInvalidShortText, Table) {
  // 2 + 96 + 2 = 100 bytes, exactly at the limit with the spaces counted. The 101-byte case below
  // would be only 99 bytes once trimmed, yet it is refused, so length is measured on the raw
  // string.
  std::string k100 = "  " + std::string(96, 'k') + "  ";
  struct Case {
    json list;
    bool invalid;
  } cases[] = {
      {json::array(), false},
      {{"a", "b"}, false},
      {{"a", " "}, true},
      {{"a", 5}, true},
      {{std::string(101, 'k')}, true},
      {{" " + std::string(99, 'k') + " "}, true},  // 101 bytes before trimming
      {{k100}, false},
      {{"a", nullptr}, true},
  };
  for (const auto& c : cases) {
    // get_ref throws unless the value holds an array, so each list in the table must be one.
    EXPECT_EQ(desk::any_invalid_short_text(c.list.get_ref<const json::array_t&>()), c.invalid) << c.list.dump();
  }
}

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.seed_shop("live-1", "live");
    env.seed_session("live-1", "c1");
  }
  // Always saves into live-1, overwriting any accountId in the payload. A refused save throws,
  // which ends the test at once; refusals are tested through env.error instead.
  json save(json payload) {
    payload["accountId"] = "live-1";
    auto r = env.call("rule_save", payload);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
  // Writes the record directly, with no action in between. Call order matters when two messages
  // share a time, because the one stored later then counts as newer.
  void message(const std::string& id, const std::string& session, const std::string& text, bool mine,
               std::int64_t time) {
    env.put("messages", "live-1", id,
            {{"id", id}, {"accountId", "live-1"}, {"sessionId", session}, {"text", text}, {"mine", mine}, {"time", time}});
  }
  // Makes one pass over live-1 and returns the number of drafts created. An error throws, so a
  // test that expects a failing pass must call rule_run itself.
  std::int64_t run() {
    auto r = env.call("rule_run", {{"accountId", "live-1"}});
    if (!r) throw std::runtime_error(r.error());
    return (*r)["count"].get<std::int64_t>();
  }
  DeskEnv env;
};

// Name and reply are stored trimmed, but keywords keep their spaces, since trimming happens at
// match time. An enabled value that isn't a boolean becomes true, so even the string "false"
// leaves the rule on. Mode names are case-sensitive, so "ALL" falls back to "any".
TEST_F(RulesTest, SaveStoresNormalisedFields) {
  json r = save({{"name", " 包邮 "},
                 {"keywords", {" 包邮 ", "Free"}},
                 {"reply", " 亲，包邮的 "},
                 {"enabled", "false"},
                 {"matchMode", "ALL"},
                 {"priority", 250}});
  EXPECT_EQ(r["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(r["name"], "包邮");
  EXPECT_EQ(r["keywords"], (json{" 包邮 ", "Free"}));
  EXPECT_EQ(r["reply"], "亲，包邮的");
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["matchMode"], "any");
  EXPECT_EQ(r["priority"], 100);
  // The reply of the action equals the stored record, generated id included.
  EXPECT_EQ(*env.find("rules", "live-1", r["id"].get<std::string>()), r);

  struct Case {
    json priority;
    // Integers are clamped to 0..100, so 101 gives 100 and -3 gives 0. Anything else gives 0, even
    // 100.0, because it is a floating-point number.
    int stored;
  } priorities[] = {{100.0, 0}, {"50", 0}, {-3, 0}, {nullptr, 0}, {100, 100}, {101, 100}, {42, 42}};
  for (const auto& c : priorities) {
    json saved = save({{"id", "p"}, {"name", "n"}, {"keywords", {"k"}}, {"reply", "r"}, {"priority", c.priority},
                       {"matchMode", "exact"}, {"enabled", false}});
    EXPECT_EQ(saved["priority"], c.stored) << c.priority;
    EXPECT_EQ(saved["matchMode"], "exact");
    EXPECT_EQ(saved["enabled"], false);
  }
  EXPECT_EQ(env.list("rules").size(), 2u);  // the same id replaced its rule
}

// The shop is checked first, then id, then keywords. A blank id is refused, while an absent one is
// generated. Limits count bytes, and a Chinese character usually takes three in UTF-8, so 100
// bytes hold about 33 of them.
TEST_F(RulesTest, SaveRefusesBadKeywordsAndFieldsInOrder) {
  json twenty_one = json::array();
  for (int i = 0; i < 21; ++i) twenty_one.push_back("k" + std::to_string(i));
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      {{{"name", "n"}, {"reply", "r"}, {"keywords", twenty_one}}, "请输入 1 至 20 个有效关键词，每个不超过 100 字节"},
      {{{"name", "n"}, {"reply", "r"}, {"keywords", json::array()}}, "请输入 1 至 20 个有效关键词，每个不超过 100 字节"},
      {{{"name", "n"}, {"reply", "r"}, {"keywords", {"ok", " "}}}, "请输入 1 至 20 个有效关键词，每个不超过 100 字节"},
      {{{"name", "n"}, {"reply", "r"}, {"keywords", "包邮"}}, "请填写关键词"},
      {{{"name", "n"}, {"reply", "r"}}, "请填写关键词"},
      {{{"id", "   "}, {"name", "n"}, {"reply", "r"}, {"keywords", "包邮"}}, "id 不能为空且不能超过 100 字节"},
      {{{"name", " "}, {"reply", "r"}, {"keywords", {"k"}}}, "name 不能为空且不能超过 120 字节"},
      {{{"name", "n"}, {"reply", std::string(4001, 'r')}, {"keywords", {"k"}}}, "reply 不能为空且不能超过 4000 字节"},
  };
  for (auto& c : cases) {
    c.payload["accountId"] = "live-1";
    EXPECT_EQ(env.error("rule_save", c.payload), c.error) << c.payload.dump();
  }
  // The keywords are wrong here as well, so this error shows that the shop lookup comes before
  // them.
  EXPECT_EQ(env.error("rule_save", {{"accountId", "live-9"}, {"keywords", "x"}}), "记录不存在");
  EXPECT_TRUE(env.list("rules").empty());
}

TEST_F(RulesTest, RunDraftsOnceAndNeverAgainForTheSameMessage) {
  json r = save({{"name", "包邮"}, {"keywords", {" 包邮 "}}, {"reply", "亲，包邮的"}});
  message("m1", "c1", "请问 包邮 吗", false, 1000);
  EXPECT_EQ(run(), 1);
  auto draft = env.find("drafts", "live-1", "c1");
  ASSERT_TRUE(draft);
  EXPECT_EQ((*draft)["text"], "亲，包邮的");
  EXPECT_EQ((*draft)["rule"], r["id"]);
  EXPECT_EQ((*draft)["sessionId"], "c1");
  // The dedup key joins shop, conversation, message and rule ids, so another message or another
  // rule makes a new key.
  EXPECT_EQ(env.count("SELECT count(*) FROM dedup WHERE key='live-1:c1:m1:" + r["id"].get<std::string>() + "'"), 1);

  // Here both the existing draft and the dedup row could hold the pass back. Once the draft is
  // gone, only the dedup row is left to do so.
  EXPECT_EQ(run(), 0);
  ASSERT_TRUE(env.call("draft_store", {{"accountId", "live-1"}, {"sessionId", "c1"}, {"text", ""}}));
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(env.find("drafts", "live-1", "c1"));
  // Each pass writes one audit entry, even when it creates nothing: three passes, one with 1 draft
  // and two with 0.
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='规则生成草稿'"), 3);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE detail='生成 1 条草稿，未发送消息'"), 1);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE detail='生成 0 条草稿，未发送消息'"), 2);
}

// The rule would match m1, m3 and m4, so each conversation must be skipped for its own reason.
// Only the newest message is considered, and an existing draft is never overwritten.
TEST_F(RulesTest, RunSkipsSellerMessagesAndExistingDrafts) {
  save({{"name", "包邮"}, {"keywords", {"包邮"}}, {"reply", "亲，包邮的"}});
  env.seed_session("live-1", "c2");
  env.seed_session("live-1", "c3");
  message("m1", "c1", "包邮吗", false, 1000);
  message("m2", "c1", "在的", true, 2000);  // newest is the seller's own
  message("m3", "c2", "包邮吗", false, 1000);
  env.put("drafts", "live-1", "c2", {{"id", "c2"}, {"text", "我自己的草稿"}});
  message("m4", "c3", "包邮吗", false, 5000);
  message("m5", "c3", "谢谢", false, 5000);  // same time, stored later: the newest
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(env.find("drafts", "live-1", "c1"));
  EXPECT_EQ((*env.find("drafts", "live-1", "c2"))["text"], "我自己的草稿");
  EXPECT_FALSE(env.find("drafts", "live-1", "c3"));
}

TEST_F(RulesTest, RunTakesTheHighestPriorityThenTheFirstStored) {
  save({{"id", "A"}, {"name", "a"}, {"keywords", {"hi"}}, {"reply", "reply A"}, {"priority", 5}});
  save({{"id", "B"}, {"name", "b"}, {"keywords", {"hi"}}, {"reply", "reply B"}, {"priority", 10}});
  save({{"id", "C"}, {"name", "c"}, {"keywords", {"hi"}}, {"reply", "reply C"}, {"priority", 5}});
  // Another shop's rule of higher priority plays no part.
  env.seed_shop("live-2", "live");
  env.put("rules", "live-2", "Z",
          {{"id", "Z"}, {"accountId", "live-2"}, {"keywords", {"hi"}}, {"reply", "Z"}, {"enabled", true}, {"priority", 99}});
  message("m1", "c1", "HI there", false, 1);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ((*env.find("drafts", "live-1", "c1"))["text"], "reply B");

  // rule_test lists every matching rule of the shop in stored order.
  auto t = env.call("rule_test", {{"accountId", "live-1"}, {"text", " hi "}});
  ASSERT_TRUE(t) << t.error();
  std::vector<std::string> ids;
  for (const auto& m : (*t)["matches"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));

  // With B removed and the draft gone, the same message draws A's reply once.
  ASSERT_TRUE(env.call("rule_remove", {{"accountId", "live-1"}, {"id", "B"}}));
  ASSERT_TRUE(env.call("draft_store", {{"accountId", "live-1"}, {"sessionId", "c1"}, {"text", ""}}));
  // The first pass recorded a key for m1 with B. A has its own key, so m1 can be answered again. A
  // and C tie at 5, and A was stored first.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ((*env.find("drafts", "live-1", "c1"))["text"], "reply A");
}

// Removing a shop clears its records but not its dedup rows. The fixed ids matter: a generated
// rule id would give a new key, and m1 would be answered again.
TEST_F(RulesTest, AnsweredMessagesStayAnsweredAfterTheShopIsRemovedAndAddedAgain) {
  save({{"id", "A"}, {"name", "a"}, {"keywords", {"hi"}}, {"reply", "reply A"}});
  message("m1", "c1", "hi", false, 1);
  EXPECT_EQ(run(), 1);
  ASSERT_TRUE(env.call("account_remove", {{"accountId", "live-1"}}));
  EXPECT_EQ(env.count("SELECT count(*) FROM records WHERE account='live-1'"), 0);

  // The same shop, conversation, message and rule come back.
  SetUp();
  save({{"id", "A"}, {"name", "a"}, {"keywords", {"hi"}}, {"reply", "reply A"}});
  message("m1", "c1", "hi", false, 1);
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(env.find("drafts", "live-1", "c1"));
  // A new message of the buyer is answered as usual.
  message("m2", "c1", "hi again", false, 2);
  EXPECT_EQ(run(), 1);
}

// The pass picks A by priority and finds its key already present. Falling through to B would
// create a draft and make the count 1.
TEST_F(RulesTest, KnownDedupKeyStopsTheConversationWithoutTryingLaterRules) {
  save({{"id", "A"}, {"name", "a"}, {"keywords", {"hi"}}, {"reply", "reply A"}, {"priority", 9}});
  save({{"id", "B"}, {"name", "b"}, {"keywords", {"hi"}}, {"reply", "reply B"}, {"priority", 1}});
  message("m1", "c1", "hi", false, 1);
  ASSERT_TRUE(env.with_db([](Db& db) { return db.exec("INSERT INTO dedup VALUES('live-1:c1:m1:A')"); }));
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(env.find("drafts", "live-1", "c1"));
}

TEST_F(RulesTest, AFailedWriteRollsBackTheWholePass) {
  save({{"id", "A"}, {"name", "a"}, {"keywords", {"hi"}}, {"reply", "reply A"}});
  env.seed_session("live-1", "c2");
  message("m1", "c1", "hi", false, 1);
  message("m2", "c2", "hi", false, 1);
  // The second draft write fails inside the pass.
  ASSERT_TRUE(env.with_db([](Db& db) {
    // In SQLite, RAISE(ABORT) undoes only the failing statement. The draft and dedup row of c1
    // therefore disappear only if the whole pass runs in one transaction that is rolled back.
    return db.exec(
        "CREATE TRIGGER no_c2 BEFORE INSERT ON records WHEN NEW.kind='drafts' AND NEW.id='c2' "
        "BEGIN SELECT RAISE(ABORT,'draft refused'); END");
  }));
  auto r = env.call("rule_run", {{"accountId", "live-1"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("draft refused"), std::string::npos) << r.error();
  EXPECT_FALSE(env.find("drafts", "live-1", "c1"));
  EXPECT_EQ(env.count("SELECT count(*) FROM dedup"), 0);
  // Saving rules writes no audit entry, so zero here means the failed pass left none either.
  EXPECT_EQ(env.count("SELECT count(*) FROM audit"), 0);
}

// rule_test and rule_run need an existing shop. A missing accountId gives a field error, an
// unknown one "not found". rule_remove checks only that its fields are valid, so repeating a
// removal succeeds.
TEST_F(RulesTest, TestRemoveAndRunCheckTheirFields) {
  struct Case {
    const char* action;
    json payload;
    std::string error;
  } cases[] = {
      {"rule_test", {{"accountId", "live-1"}, {"text", "  "}}, "text 不能为空且不能超过 8000 字节"},
      {"rule_test", {{"accountId", "live-9"}, {"text", "hi"}}, "记录不存在"},
      {"rule_remove", {{"accountId", "live-1"}}, "id 不能为空且不能超过 100 字节"},
      {"rule_run", {{"accountId", "live-9"}}, "记录不存在"},
      {"rule_run", json::object(), "accountId 不能为空且不能超过 100 字节"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env.error(c.action, c.payload), c.error) << c.action << c.payload.dump();
  }
  // Removing a rule that is not there, of a shop that is not there, is fine.
  auto gone = env.call("rule_remove", {{"accountId", "live-9"}, {"id", "nope"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (json{{"ok", true}}));
}

}  // namespace
}  // namespace tandrel
