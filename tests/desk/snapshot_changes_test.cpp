// A window that follows the workspace by changes holds exactly what a whole
// snapshot would give it: after every writing action, after a change made in
// another window, a chat sync and a cloud pull. The copy is kept by the page's
// own module (run under node) from the real replies of the dispatcher.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "core/raw_json.hpp"
#include "platform/crypto.hpp"
#include "rental/demo.hpp"
#include "support/chat_env.hpp"
#include "support/cloud_device.hpp"
#include "support/local_backend.hpp"
#include "support/screen.hpp"
#include "support/webdriver.hpp"

namespace tandrel::testing {
namespace {

using Snapshot = std::function<ActionResult(json payload)>;

// The page's copy: every reply it was given, replayed through the page's
// module and compared with a whole reply taken now.
class PageCopy {
 public:
  explicit PageCopy(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

  void open() {
    replies_.clear();
    revision_ = take(whole(), "whole");
  }

  // The fast path: only what moved since the copy's revision.
  json follow() {
    auto r = snapshot_({{"since", revision_}});
    if (!r) throw std::runtime_error(r.error());
    if (!r->contains("changes")) throw std::runtime_error("answered whole instead of changes");
    revision_ = take(*r, "changes");
    return (*r)["changes"];
  }

  // Empty when the followed copy equals the copy from a whole reply now;
  // otherwise the first difference.
  std::string difference() {
    const std::string whole_file = save(whole(), "compare");
    std::vector<std::string> argv = {node(), std::string(TANDREL_SOURCE_DIR) + "/tests/desk/data/page_copy.mjs",
                                     std::string(TANDREL_SOURCE_DIR) + "/public/workspace-sync.js", whole_file};
    argv.insert(argv.end(), replies_.begin(), replies_.end());
    auto [out, status] = gui::run_reading(argv, 1);
    if (status != 0) return "node failed: " + out;
    json result = json::parse(out, nullptr, false);
    if (!result.is_object()) return "node answered: " + out;
    if (result.contains("refused")) return "the page refused a reply: " + out;
    std::string diff;
    if (result["data"] != "") diff += "data " + result["data"].get<std::string>() + "; ";
    if (result["rowids"] != "") diff += "rowids " + result["rowids"].get<std::string>() + "; ";
    if (result["revision"] != true) diff += "revision differs";
    return diff;
  }

 private:
  static std::string node() {
    auto found = gui::find_program("node");
    if (!found) throw std::runtime_error("node is not installed");
    return *found;
  }
  json whole() {
    auto r = snapshot_({{"since", ""}});
    if (!r) throw std::runtime_error(r.error());
    if (!r->contains("rowids")) throw std::runtime_error("a whole reply without row ids");
    return *r;
  }
  std::string save(const json& reply, const std::string& name) {
    std::string file = dir_ / (std::to_string(files_++) + "-" + name + ".json");
    std::ofstream(file) << reply.dump();
    return file;
  }
  std::string take(const json& reply, const std::string& name) {
    replies_.push_back(save(reply, name));
    return reply["revision"].get<std::string>();
  }

  Snapshot snapshot_;
  TempDir dir_;
  int files_ = 0;
  std::vector<std::string> replies_;
  std::string revision_;
};

json first_of(const json& snap, const std::string& kind, const std::function<bool(const json&)>& pred) {
  for (const auto& r : snap[kind])
    if (pred(r)) return r;
  throw std::runtime_error("no such record under " + kind);
}

class SnapshotChanges : public ::testing::Test {
 protected:
  SnapshotChanges() {
    env.with_db([](Db& db) {
      if (auto st = rental::seed_demo(db); !st) throw std::runtime_error(st.error());
      return 0;
    });
    snap = *env.call("snapshot");
    const json shop = first_of(snap, "accounts", [](const json& a) { return a.value("mode", "") == "demo"; });
    shop_id = shop["id"];
    session = first_of(snap, "sessions", [&](const json& s) { return s["accountId"] == shop_id; });
  }
  json ids() const { return {{"accountId", shop_id}, {"sessionId", session["id"]}}; }
  static json with(json base, const json& more) {
    base.update(more);
    return base;
  }

  struct Row {
    const char* name;
    std::string action;
    json payload;
  };
  // After each action: only what moved reaches the copy, and it then equals a whole one.
  void expect_followed(const std::vector<Row>& rows) {
    PageCopy page([this](json p) { return env.call("snapshot", std::move(p)); });
    page.open();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto r = env.call(row.action, row.payload);
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(cycles_settled(env));
      json changes = page.follow();
      EXPECT_GT(changes["rows"].size() + changes["gone"].size(), 0u) << "the action changed no record";
      EXPECT_EQ(page.difference(), "");
    }
  }

  DispatchEnv env;
  json snap;
  std::string shop_id;
  json session;
};

// The writing actions, one table per area (each a test of its own, so a slow
// machine spends its time bound on fewer snapshots of the demo workspace).
// Rows run in order: later rows work on what earlier ones left.
TEST_F(SnapshotChanges, ConversationActionsLeaveTheFollowedCopyEqualToAWholeOne) {
  expect_followed({
      {"mark read", "read_local", ids()},
      {"draft save", "draft_save", with(ids(), {{"text", "稍等，我看一下库存"}})},
      {"draft store", "draft_store", with(ids(), {{"text", "还没写完的话"}})},
      {"draft cleared", "draft_store", with(ids(), {{"text", " "}})},
      {"demo send", "demo_send", with(ids(), {{"text", "在的，今天可以发货"}})},
      {"demo picture", "demo_image", with(ids(), {{"imageUrl", "data:image/png;base64,AAAA"}})},
      {"customer note", "customer_save", with(ids(), {{"note", "老客户，爱砍价"}})},
      {"conversation pinned", "session_meta_save", with(ids(), {{"pinned", true}, {"done", true}})},
  });
}

TEST_F(SnapshotChanges, RuleQuickReplyAndShopActionsLeaveTheFollowedCopyEqualToAWholeOne) {
  const json rule = {{"accountId", shop_id}, {"id", "follow-rule"}, {"name", "包邮"}, {"keywords", {"包邮"}},
                     {"priority", 3},        {"reply", "包邮的"}};
  expect_followed({
      {"rule save", "rule_save", rule},
      {"rule edit", "rule_save", with(rule, {{"name", "包邮问题"}, {"priority", 9}})},
      {"rule run", "rule_run", {{"accountId", shop_id}}},
      {"rule delete", "rule_remove", {{"accountId", shop_id}, {"id", "follow-rule"}}},
      {"quick reply save", "quick_save", {{"accountId", shop_id}, {"id", "follow-quick"}, {"name", "问候"}, {"text", "亲，在的"}}},
      {"quick reply delete", "quick_remove", {{"accountId", shop_id}, {"id", "follow-quick"}}},
      {"chat settings", "chat_settings_save", {{"accountId", shop_id}, {"autoReply", true}}},
      {"shop rename", "account_rename", {{"accountId", shop_id}, {"name", "改名后的小店"}}},
      {"shop removed", "account_remove", {{"accountId", shop_id}}},
  });
}

TEST_F(SnapshotChanges, RentalActionsLeaveTheFollowedCopyEqualToAWholeOne) {
  const json rental = first_of(snap, "rentals", [](const json& r) { return r.value("status", "") == "reserved"; });
  const std::string rental_shop = rental["accountId"];
  json device = first_of(snap, "rentalDevices", [&](const json& d) { return d["accountId"] == rental_shop; });
  device["name"] = "改名的设备";
  json import_rows = json::array();
  for (int i = 0; i < 3; ++i)
    import_rows.push_back({{"rowNumber", 2 + i}, {"name", "导入设备"}, {"serialNumber", "FOLLOW-" + std::to_string(i)},
                           {"status", "ready"}, {"tags", json::array()}});
  expect_followed({
      {"rental settings", "rental_settings_save", {{"accountId", rental_shop}, {"enabled", true}}},
      {"booking save", "rental_save", with(rental, {{"status", "paid"}})},
      {"booking cancel", "rental_save", with(rental, {{"status", "cancelled"}, {"version", 2}})},
      {"device save", "rental_device_save", device},
      {"device import", "rental_devices_import", {{"accountId", rental_shop}, {"rows", import_rows}}},
  });
}

TEST_F(SnapshotChanges, SeveralChangesAndAChangeInAnotherWindowAtOnce) {
  PageCopy page([this](json p) { return env.call("snapshot", std::move(p)); });
  page.open();
  const std::string window = env.open_bound_window(shop_id, session["id"]);
  ASSERT_TRUE(env.call("draft_save", with(ids(), {{"text", "别的窗口写的"}}), window));
  ASSERT_TRUE(env.call("demo_send", with(ids(), {{"text", "一"}})));
  ASSERT_TRUE(env.call("demo_send", with(ids(), {{"text", "二"}})));
  ASSERT_TRUE(cycles_settled(env));
  json changes = page.follow();
  EXPECT_GE(changes["rows"].size(), 3u);
  EXPECT_EQ(page.difference(), "");

  // The bound window sees one shop's cut, so it is answered whole even when it names a revision.
  auto cut = env.call("snapshot", {{"since", ""}}, window);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->contains("rowids"));
  EXPECT_FALSE(cut->contains("revision"));
  for (const auto& s : (*cut)["sessions"]) EXPECT_EQ(s["accountId"], shop_id);
}

TEST_F(SnapshotChanges, ARevisionThatCannotBeFollowedIsAnsweredWhole) {
  auto first = env.call("snapshot", {{"since", ""}});
  ASSERT_TRUE(first);
  const std::string revision = (*first)["revision"];
  const std::string foreign_epoch = "0" + revision;
  for (const std::string& since : {std::string("garbage"), foreign_epoch, revision + "9"}) {
    SCOPED_TRACE(since);
    auto r = env.call("snapshot", {{"since", since}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("rowids"));
    EXPECT_EQ((*r)["revision"], revision);
  }

  // A commit by another connection moves the data version: nothing counted can be trusted.
  std::string other_path;
  env.with_db([&](Db& db) {
    other_path = sqlite3_db_filename(db.raw(), "main");
    return 0;
  });
  {
    auto other = open_store(other_path);
    ASSERT_TRUE(other);
    ASSERT_TRUE(put_record(*other, "rules", shop_id, "elsewhere", {{"id", "elsewhere"}, {"accountId", shop_id}}));
  }
  auto after = env.call("snapshot", {{"since", revision}});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->contains("rowids"));
  EXPECT_EQ(first_of(*after, "rules", [](const json& r) { return r["id"] == "elsewhere"; })["accountId"], shop_id);
}

TEST(SnapshotChangesChatSync, AChatSyncReachesAFollowedCopy) {
  ChatWorld w;
  w.import_shop();
  w.seed_conversation("5001");
  w.gw.on("im_user", [](const fakes::GatewayCall&) { return fakes::FakeGateway::ok({{"userInfo", {{"nick", "买家"}}}}); });
  w.gw.on("headinfo", [](const fakes::GatewayCall&) { return fakes::FakeGateway::ok(json::object()); });
  auto message = [](const std::string& id, const std::string& text) {
    json inner = {{"text", {{"text", text}}}};
    return json{{"message",
                 {{"messageId", id},
                  {"createAt", 1700000000000},
                  {"sender", {{"uid", "777@pellow"}}},
                  {"content", {{"custom", {{"data", crypto::base64_encode(inner.dump())}}}}}}}};
  };
  w.chat.on(std::string(kImRouteMessages), [&](const json& q) {
    return fakes::ChatScript{fakes::FakeChatGateway::reply(
        q, 200, {{"userMessageModels", {message("m1", "还在吗"), message("m2", "能便宜点吗")}}, {"hasMore", false}})};
  });
  PageCopy page([&w](json p) -> ActionResult {
    auto r = w.local("snapshot", std::move(p));
    if (!r) return r;
    return raw_json::to_value(*r);
  });
  page.open();
  auto r = w.live("sync_messages", {{"accountId", kChatShop}, {"sessionId", "5001"}});
  ASSERT_TRUE(r) << r.error();
  json changes = page.follow();
  EXPECT_GE(changes["rows"].size(), 3u);  // two messages and the conversation
  EXPECT_EQ(page.difference(), "");
}

TEST(SnapshotChangesCloud, ACloudPullReachesAFollowedCopy) {
  LocalBackend backend;
  SeededSession session = backend_session(backend.backend(), backend.base_url(), "user-follow");
  DispatchEnv a(session, backend_settings(backend.base_url()));
  DispatchEnv b(session, backend_settings(backend.base_url()));
  const json shop = {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "店"}, {"mode", "live"}, {"status", "online"}};
  a.put("accounts", "live-1", "live-1", shop);
  for (std::string id : {"r1", "r2"})
    a.put("rules", "live-1", id,
          {{"id", id}, {"accountId", "live-1"}, {"name", "规则" + id}, {"keywords", {"价格"}}, {"reply", "私聊"},
           {"enabled", true}, {"matchMode", "any"}, {"priority", 0}});
  ASSERT_TRUE(cloud_cycle(a));
  ASSERT_TRUE(cycles_settled(b));

  PageCopy page([&b](json p) { return b.call("snapshot", std::move(p)); });
  page.open();
  ASSERT_TRUE(cloud_cycle(b));
  ASSERT_TRUE(cycles_settled(b));
  json changes = page.follow();
  EXPECT_GE(changes["rows"].size(), 3u);  // the shop and its two rules
  EXPECT_EQ(page.difference(), "");
}

}  // namespace
}  // namespace tandrel::testing
