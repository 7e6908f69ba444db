// What the cloud sync exchanges: synced forms, the id rule, record keys and
// the local snapshot of the live shops.
#include <gtest/gtest.h>

#include <string>

#include "core/store.hpp"
#include "maker/sync_records.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::cloud {
namespace {

TEST(SyncForm, KeepsOnlyTheKindsFieldsReduced) {
  struct Case {
    const char* name;
    std::string kind;
    json body;
    json form;
  };
  const Case cases[] = {
      {"shop drops its local state", "accounts",
       {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "店"}, {"mode", "live"}, {"status", "online"},
        {"imDeviceId", "d"}, {"sessionIds", {"a"}}, {"updatedAt", 5}},
       {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "店"}, {"mode", "live"}}},
      {"card keeps three texts", "messages",
       {{"id", "m"}, {"card", {{"title", "标题"}, {"price", 12}, {"button", 3}}}},
       {{"id", "m"}, {"card", {{"title", "标题"}, {"description", ""}, {"button", ""}}}}},
      {"card as text is copied", "messages", {{"id", "m"}, {"card", "卡片"}}, {{"id", "m"}, {"card", "卡片"}}},
      {"empty tags kept", "rentalDevices", {{"id", "d"}, {"tags", json::array()}}, {{"id", "d"}, {"tags", json::array()}}},
      {"tags with a number dropped", "rentalDevices", {{"id", "d"}, {"tags", {"a", 1}}}, {{"id", "d"}}},
      {"recipients as object dropped", "sessions", {{"id", "s"}, {"recipients", {{"a", "b"}}}}, {{"id", "s"}}},
      {"an array under another name dropped", "rules", {{"id", "r"}, {"reply", {"x"}}, {"keywords", {"价格"}}},
       {{"id", "r"}, {"keywords", {"价格"}}}},
      {"null stays null", "rules", {{"id", "r"}, {"name", nullptr}}, {{"id", "r"}, {"name", nullptr}}},
      {"object under a plain field dropped", "items", {{"id", "i"}, {"title", {{"a", 1}}}}, {{"id", "i"}}},
      {"kind outside the list", "staff", {{"id", "x"}}, json::object()},
      {"not an object", "rules", json::array({1}), json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_sync_record(c.kind, c.body), c.form) << c.name;
  // Present-but-null and missing are different forms.
  EXPECT_NE(payload_text(normalize_sync_record("rules", {{"id", "r"}, {"name", nullptr}})),
            payload_text(normalize_sync_record("rules", {{"id", "r"}})));
}

TEST(SyncForm, FourteenKindsInTheirOrderAndCaseMatters) {
  const std::vector<std::string_view> kinds(synced_kinds().begin(), synced_kinds().end());
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"accounts", "items", "orders", "rentalSettings", "rentalDevices",
                                                  "rentals", "sessions", "messages", "rules", "drafts",
                                                  "quickReplies", "customers", "chatSettings", "sessionMeta"}));
  EXPECT_TRUE(synced_fields("Rules").empty());
  EXPECT_EQ(synced_fields("sessionMeta").size(), 4u);
}

TEST(SyncKeys, IdRule) {
  const std::string allowed = "aZ09_.:@-";
  EXPECT_TRUE(valid_sync_id(allowed));
  EXPECT_TRUE(valid_sync_id(std::string(160, 'a')));
  for (const std::string bad : {std::string(161, 'a'), std::string(), std::string("a/b"), std::string("a b"),
                                std::string("价格"), std::string("a\nb")})
    EXPECT_FALSE(valid_sync_id(bad)) << bad;
}

TEST(SyncKeys, ParseRefusesWithOneText) {
  auto ok = parse_sync_key({{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r1"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (SyncKey{"rules", "live-1", "r1"}));
  const json bad[] = {
      {{"kind", "Rules"}, {"accountId", "live-1"}, {"id", "r1"}},
      {{"kind", "staff"}, {"accountId", "live-1"}, {"id", "r1"}},
      {{"kind", "rules"}, {"accountId", "demo-a"}, {"id", "r1"}},
      {{"kind", "rules"}, {"accountId", "live-1"}, {"id", 7}},
      {{"kind", "rules"}, {"accountId", "live 1"}, {"id", "r1"}},
      {{"kind", "rules"}, {"id", "r1"}},
      json::array(),
  };
  for (const auto& b : bad) {
    auto r = parse_sync_key(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error(), "云端记录类型或编号无效");
  }
}

TEST(SyncKeys, OrderIsKindThenShopThenIdByBytes) {
  std::vector<SyncKey> keys = {{"rules", "live-2", "a"}, {"accounts", "live-9", "live-9"}, {"rules", "live-10", "b"},
                               {"rules", "live-10", "B"}};
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<SyncKey>{{"accounts", "live-9", "live-9"},
                                       {"rules", "live-10", "B"},
                                       {"rules", "live-10", "b"},
                                       {"rules", "live-2", "a"}}));
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_ / "assistant.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }
  void put(const std::string& kind, const std::string& account, const std::string& id, const json& body) {
    ASSERT_TRUE(put_record(db_, kind, account, id, body));
  }
  testing::TempDir dir_;
  Db db_;
};

TEST_F(SnapshotTest, OnlyLiveShopsInKindOrderWithTheShopIdSet) {
  put("rules", "live-1", "r1", {{"id", "r1"}, {"accountId", "live-1"}, {"name", "规则"}, {"extra", 1}});
  put("accounts", "live-1", "live-1", {{"id", "live-1"}, {"name", "真店"}, {"mode", "live"}, {"status", "online"}});
  put("accounts", "demo-a", "demo-a", {{"id", "demo-a"}, {"accountId", "demo-a"}, {"mode", "demo"}});
  put("rules", "demo-a", "r2", {{"id", "r2"}, {"accountId", "demo-a"}});
  put("rules", "live-gone", "r3", {{"id", "r3"}, {"accountId", "live-gone"}});
  put("staff", "live-1", "s1", {{"id", "s1"}, {"accountId", "live-1"}});
  put("items", "live-1", "i1", {{"id", "i1"}, {"accountId", "live-1"}, {"title", "相机"}});

  auto snap = local_sync_snapshot(db_);
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_EQ(snap->size(), 3u);
  EXPECT_EQ((*snap)[0].first, "accounts");
  EXPECT_EQ((*snap)[0].second, (json{{"id", "live-1"}, {"accountId", "live-1"}, {"name", "真店"}, {"mode", "live"}}));
  EXPECT_EQ((*snap)[1].first, "items");
  EXPECT_EQ((*snap)[2].first, "rules");
  EXPECT_EQ((*snap)[2].second, (json{{"id", "r1"}, {"accountId", "live-1"}, {"name", "规则"}}));
}

TEST_F(SnapshotTest, DamagedStateRowIsReported) {
  ASSERT_TRUE(ensure_sync_tables(db_));
  ASSERT_TRUE(db_.exec("INSERT INTO user_sync_state VALUES('u','rules','live-1','r1',3,'{oops')"));
  auto state = read_sync_state(db_, "u", SyncKey{"rules", "live-1", "r1"});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "同步记录损坏");
  auto none = read_sync_state(db_, "other", SyncKey{"rules", "live-1", "r1"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tandrel::cloud
