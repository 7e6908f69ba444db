// A form's save carries the stored fields it was based on; a record changed
// elsewhere since is never written over.
#include <gtest/gtest.h>

#include "support/desk_env.hpp"

namespace tandrel {
namespace {

using testing::DeskEnv;

// Refusals are compared with these two texts character for character, so a change of the
// application's wording has to be repeated here.
const std::string kStale = "记录已被其他窗口修改，请刷新后重试";
const std::string kDeleted = "记录已被其他窗口删除";

// One save action with the record it writes. In each row the stored record and the base disagree
// on key, which is what makes the save stale: the rule has priority 42 stored against 0 in its
// base.
struct Form {
  const char* action;
  const char* kind;
  const char* id;
  json stored;     // the record as another window left it
  json base;       // the fields as this form read them, before that change
  json payload;    // this form's save, without its base
  const char* key; // a member the other window changed, kept on refusal
};

// The customer row sends sessionId c1 but is checked under id 777, the pair SetUp seeds as a
// session. A new row needs every base name in its stored record too, or the test that rebuilds the
// base sends null for it.
std::vector<Form> forms() {
  return {
      {"rule_save", "rules", "r1",
       {{"id", "r1"}, {"accountId", "live-1"}, {"name", "发货"}, {"keywords", {"几天到"}}, {"reply", "今天发"},
        {"enabled", true}, {"matchMode", "any"}, {"priority", 42}},
       {{"name", "发货"}, {"keywords", {"发货", "多久"}}, {"reply", "今天发"}, {"enabled", true}, {"matchMode", "any"},
        {"priority", 0}},
       {{"id", "r1"}, {"name", "发货"}, {"keywords", {"发货", "多久"}}, {"reply", "打好的字"}, {"priority", 0}},
       "priority"},
      {"quick_save", "quickReplies", "q1",
       {{"id", "q1"}, {"accountId", "live-1"}, {"name", "问候"}, {"text", "改过"}, {"group", ""}, {"shortcut", ""}},
       {{"name", "问候"}, {"text", "您好"}, {"group", ""}, {"shortcut", ""}},
       {{"id", "q1"}, {"name", "问候 2"}, {"text", "您好"}},
       "text"},
      {"customer_save", "customers", "777",
       {{"id", "777"}, {"accountId", "live-1"}, {"name", "老王"}, {"note", "别处写的"}, {"tags", ""}},
       {{"name", "老王"}, {"note", ""}, {"tags", ""}},
       {{"sessionId", "c1"}, {"name", "老王"}, {"tags", "老客户"}, {"note", ""}},
       "note"},
      {"session_meta_save", "sessionMeta", "c1",
       {{"id", "c1"}, {"accountId", "live-1"}, {"pinned", true}, {"done", false}},
       {{"pinned", false}, {"done", false}},
       {{"sessionId", "c1"}, {"pinned", false}, {"done", true}},
       "pinned"},
      {"chat_settings_save", "chatSettings", "live-1",
       {{"id", "live-1"}, {"accountId", "live-1"}, {"suggest", false}, {"sound", false}},
       {{"suggest", true}, {"sound", false}},
       {{"suggest", true}, {"sound", true}},
       "suggest"},
      {"account_rename", "accounts", "live-1",
       {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "别处改的名"}, {"mode", "live"}, {"status", "online"}},
       {{"name", "店铺"}},
       {{"name", "我的新名"}},
       "name"},
      {"rental_settings_save", "rentalSettings", "live-1",
       {{"id", "live-1"}, {"accountId", "live-1"}, {"enabled", true}},
       {{"enabled", false}},
       {{"enabled", false}},
       "enabled"},
  };
}

// googletest builds a new fixture for each test, but the rows looped over inside one test share
// its env, so what one row writes or deletes is still there for the next.
class StaleSavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.seed_shop("live-1", "live");
    env.seed_session("live-1", "c1", "777");
  }
  // An empty optional leaves base out of the payload, while json(nullptr) sends a base member
  // holding null. The first asks for no check, the second says the form opened on no record.
  ActionResult save(const Form& f, std::optional<json> base) {
    json payload = f.payload;
    payload["accountId"] = "live-1";
    if (base) payload["base"] = *base;
    return env.call(f.action, payload);
  }
  // Dereferences the lookup, so the record must exist; a check for absence has to ask env.find
  // itself.
  json stored(const Form& f) { return *env.find(f.kind, "live-1", f.id); }
  DeskEnv env;
};

TEST_F(StaleSavesTest, ASaveBasedOnAnOlderRecordIsRefusedAndWritesNothing) {
  for (const auto& f : forms()) {
    env.put(f.kind, "live-1", f.id, f.stored);
    const json before = stored(f);
    auto r = save(f, f.base);
    ASSERT_FALSE(r) << f.action << " wrote over " << before.dump();
    EXPECT_EQ(r.error(), kStale) << f.action;
    EXPECT_EQ(stored(f), before) << f.action;
    EXPECT_EQ(stored(f)[f.key], f.stored[f.key]) << f.action;
  }
}

TEST_F(StaleSavesTest, ASaveBasedOnTheStoredRecordIsWritten) {
  for (const auto& f : forms()) {
    env.put(f.kind, "live-1", f.id, f.stored);
    json base = json::object();
    // Names come from the form's base and values from the stored record, so the rule sends
    // priority 42 instead of 0 and nothing looks changed.
    for (const auto& [k, _] : f.base.items()) base[k] = f.stored.value(k, json());
    auto r = save(f, base);
    ASSERT_TRUE(r) << f.action << ": " << r.error();
    for (const auto& [k, v] : f.payload.items()) {
      // The stored rows have no sessionId member, so there is nothing to compare it with.
      if (k == "sessionId") continue;
      EXPECT_EQ(stored(f)[k], v) << f.action << " " << k;
    }
  }
}

TEST_F(StaleSavesTest, APayloadWithoutABaseIsWrittenAsBefore) {
  for (const auto& f : forms()) {
    env.put(f.kind, "live-1", f.id, f.stored);
    // The stored record still differs from f.base here, but with no base sent the difference does
    // not stop the save.
    auto r = save(f, std::nullopt);
    ASSERT_TRUE(r) << f.action << ": " << r.error();
  }
}

TEST_F(StaleSavesTest, ARecordMadeOrRemovedElsewhereRefusesTheSave) {
  for (const auto& f : forms()) {
    // The form opened on no record (base null), another window made one.
    env.put(f.kind, "live-1", f.id, f.stored);
    // A null base claims there was no record, so finding one counts as stale.
    auto made = save(f, json(nullptr));
    ASSERT_FALSE(made) << f.action;
    EXPECT_EQ(made.error(), kStale) << f.action;
    EXPECT_EQ(stored(f), f.stored) << f.action;
    if (std::string_view(f.kind) == "accounts") continue;  // a shop's rename needs the shop
    // The form opened on a record another window removed since.
    env.with_db([&](Db& db) { return delete_record(db, f.kind, "live-1", f.id); });
    // This base is an object, which claims a record existed, so its absence gives the deletion
    // message and not the stale one.
    auto gone = save(f, f.stored);
    ASSERT_FALSE(gone) << f.action;
    EXPECT_EQ(gone.error(), kDeleted) << f.action;
    EXPECT_FALSE(env.find(f.kind, "live-1", f.id)) << f.action << " brought the record back";
    // Not stored yet and based on nothing: the first save.
    auto first = save(f, json(nullptr));
    // The same null base was refused above; the removal in between is what makes it acceptable.
    ASSERT_TRUE(first) << f.action << ": " << first.error();
  }
}

TEST_F(StaleSavesTest, NumbersCompareByValueAndOtherBasesAreRefused) {
  const Form rule = forms()[0];
  env.put(rule.kind, "live-1", rule.id, rule.stored);
  // Only priority is named and the save still passes, so members left out of a base are not
  // compared.
  json base = {{"priority", 42.0}};
  EXPECT_TRUE(save(rule, base)) << "42.0 read back by a page is the stored 42";
  // The accepted save wrote the payload's priority 0, so the record is put back to 42 before the
  // next checks.
  env.put(rule.kind, "live-1", rule.id, rule.stored);
  // A string, an array or a number cannot be compared member by member, and is refused as stale
  // rather than treated as a missing base.
  for (const json& odd : {json("r1"), json::array(), json(42)}) {
    auto r = save(rule, odd);
    ASSERT_FALSE(r) << odd.dump();
    EXPECT_EQ(r.error(), kStale);
  }
  // A member the record does not hold counts as null.
  EXPECT_TRUE(save(rule, json{{"note", nullptr}}));
  env.put(rule.kind, "live-1", rule.id, rule.stored);
  // A member the record lacks equals null, but not an empty string.
  EXPECT_FALSE(save(rule, json{{"note", ""}}));
}

}  // namespace
}  // namespace tandrel
