// A window that follows the workspace by changes holds exactly what a whole
// snapshot would give it: after every writing action, after a change made in
// another window, a chat sync and a cloud pull. The copy is kept by the page's
// own module (run under node) from the real replies of the dispatcher.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "core/raw_json.hpp"
#include "maker/sign_in_window.hpp"
#include "maker/sync_apply.hpp"
#include "maker/sync_records.hpp"
#include "market/chat_connection.hpp"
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

  // Whatever the store answers the copy's revision now: changes or, past what
  // can be counted, a whole reply.
  json ask() {
    auto r = snapshot_({{"since", revision_}});
    if (!r) throw std::runtime_error(r.error());
    revision_ = take(*r, r->contains("changes") ? "changes" : "whole");
    return *r;
  }

  // A whole reply taken now that reaches the copy only when `arrive_late`
  // hands it over, as an answer to an earlier ask that came last.
  json whole_for_later() { return whole(); }
  void arrive_late(const json& reply) { replies_.push_back(save(reply, "late")); }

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
    bool moves = true;  // false: no record moves (a log line at most)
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
      EXPECT_EQ(changes["rows"].size() + changes["gone"].size() > 0, row.moves) << changes.dump();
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

// A shop imported from its login text, and the two ends of a sync conflict:
// the cloud's record replaces the local one, or the local one stays and
// nothing the page shows moves.
TEST_F(SnapshotChanges, ImportAndConflictActionsLeaveTheFollowedCopyEqualToAWholeOne) {
  // Demo shops stay out of the cloud: the conflicts are a live shop's.
  const cloud::SyncKey taken{"rentalDevices", "live-1", "conflict-cloud"};
  const cloud::SyncKey kept{"rentalDevices", "live-1", "conflict-local"};
  auto device = [](const cloud::SyncKey& key, const std::string& name) {
    return json{{"id", key.id}, {"accountId", key.account_id}, {"name", name}};
  };
  // Agreed with the cloud at version 1, edited here since, and the cloud now
  // holds version 2 of its own.
  env.with_db([&](Db& db) {
    EXPECT_TRUE(cloud::ensure_sync_tables(db));
    for (const auto& key : {taken, kept}) {
      EXPECT_TRUE(cloud::record_cloud_write(db, env.user(), key, 1,
                                            cloud::normalize_sync_record(key.kind, device(key, "本机旧"))));
      EXPECT_TRUE(put_record(db, key.kind, key.account_id, key.id, device(key, "本机改")));
      EXPECT_TRUE(cloud::queue_outbox_payload(
          db, env.user(), key, cloud::payload_text(cloud::normalize_sync_record(key.kind, device(key, "本机改")))));
      const json pulled = {{"kind", key.kind}, {"accountId", key.account_id}, {"id", key.id},
                           {"version", 2},     {"deleted", false},            {"data", device(key, "云端改")}};
      auto applied = cloud::apply_remote_record(db, env.user(), pulled);
      EXPECT_TRUE(applied && !*applied) << (applied ? "no conflict was left to settle" : applied.error());
    }
    return 0;
  });
  auto settle = [](const cloud::SyncKey& key, const char* choice) {
    return json{{"kind", key.kind}, {"accountId", key.account_id}, {"id", key.id}, {"choice", choice}};
  };
  expect_followed({
      {"shop import", "account_import", {{"cookies", "_m_h5_tk=tok3_1; cookie2=jar3; unb=3300"}, {"name", "第二家店"}}},
      {"conflict settled for the cloud", "app_sync_resolve", settle(taken, "cloud")},
      {"conflict settled for this machine", "app_sync_resolve", settle(kept, "local"), false},
  });
  EXPECT_EQ(env.find("rentalDevices", taken.account_id, taken.id).value()["name"], "云端改");
}

// Two asks crossed and the whole answer to the earlier one came last: it must
// not take the copy back to where it stood. A whole answer newer than the
// copy still replaces it.
TEST_F(SnapshotChanges, AWholeReplyThatLandsAfterANewerOneLeavesTheCopyAsItIs) {
  PageCopy page([this](json p) { return env.call("snapshot", std::move(p)); });
  page.open();
  const json early = page.whole_for_later();
  ASSERT_TRUE(env.call("demo_send", with(ids(), {{"text", "先到的是新的"}})));
  ASSERT_TRUE(env.call("account_rename", {{"accountId", shop_id}, {"name", "新名字"}}));
  ASSERT_TRUE(cycles_settled(env));
  page.follow();
  page.arrive_late(early);
  EXPECT_EQ(page.difference(), "");

  ASSERT_TRUE(env.call("draft_save", with(ids(), {{"text", "之后的改动"}})));
  ASSERT_TRUE(cycles_settled(env));
  page.arrive_late(page.whole_for_later());
  EXPECT_EQ(page.difference(), "");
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
  // The cut names the revision it was read at, as the main window's replies do.
  auto cut = env.call("snapshot", {{"since", ""}}, window);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->contains("rowids"));
  for (const auto& s : (*cut)["sessions"]) EXPECT_EQ(s["accountId"], shop_id);
  auto main_now = env.call("snapshot", {{"since", ""}});
  ASSERT_TRUE(main_now);
  EXPECT_EQ((*cut)["revision"], (*main_now)["revision"]);

  // A write moves it; the cut read again from the cache names the same.
  ASSERT_TRUE(env.call("draft_save", with(ids(), {{"text", "再写一句"}}), window));
  ASSERT_TRUE(cycles_settled(env));
  auto later = env.call("snapshot", json::object(), window);
  auto again = env.call("snapshot", json::object(), window);
  ASSERT_TRUE(later && again);
  ASSERT_TRUE((*later)["revision"].is_string());
  EXPECT_NE((*later)["revision"], (*cut)["revision"]);
  EXPECT_EQ((*again)["revision"], (*later)["revision"]);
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

// The live actions against the fake marketplace, in the order a seller might
// take them; what the marketplace answers is scripted up front.
class LiveSnapshotChanges : public ::testing::Test {
 protected:
  LiveSnapshotChanges() {
    w.import_shop();
    json conversation = w.conversation("5001");
    conversation["itemId"] = "it-5001";
    conversation["unread"] = 3;
    w.put("sessions", kChatShop, "5001", conversation);
    w.put("orders", kChatShop, "3000000001",
          {{"id", "3000000001"}, {"accountId", kChatShop}, {"sellerId", "2200"}, {"status", "待收货"}});
    using fakes::FakeGateway;
    using fakes::GatewayCall;
    w.gw.on("im_user", [](const GatewayCall&) {
      return FakeGateway::ok({{"userInfo", {{"nick", "买家昵称"}, {"logo", "//img.pellowcdn.example/u.png"}}}});
    });
    w.gw.on("headinfo", [](const GatewayCall&) {
      return FakeGateway::ok({{"commonData", {{"utArgs", {{"orderId", "3000000009"}}}}}});
    });
    w.gw.on("order", [](const GatewayCall& c) {
      return FakeGateway::ok({{"orderId", c.data["tid"]}, {"orderStatus", "交易成功"}, {"title", "相机"}});
    });
    w.gw.on("items", [](const GatewayCall&) {
      return FakeGateway::ok({{"itemCards", {{{"itemId", "i1"}, {"price", "¥12.5"}}, {{"itemId", "i2"}, {"price", "¥3"}}}}});
    });
    w.chat.on(std::string(kImRouteNewest), [](const json& q) {
      const bool older = q["body"][0] == 800;
      json cards = older ? json::array({card("13", "丙")}) : json::array({card("11", "甲"), card("12", "乙")});
      return reply(q, {{"userConvs", cards}, {"hasMore", !older}, {"nextCursor", older ? "0" : "800"}});
    });
    w.chat.on(std::string(kImRouteTop), [](const json& q) { return reply(q, {{"userConvs", json::array()}}); });
    w.chat.on(std::string(kImRouteMessages), [](const json& q) {
      const bool older = q["body"][2] == 700;
      json models = older ? json::array({message("m0", "零")}) : json::array({message("m1", "一"), message("m2", "二")});
      return reply(q, {{"userMessageModels", models}, {"hasMore", !older}, {"nextCursor", older ? 0 : 700}});
    });
    w.chat.on(std::string(kImRouteSend), [this](const json& q) {
      return reply(q, {{"messageId", ++sent_}, {"uuid", q["body"][0]["uuid"]}, {"createAt", 1700000000000 + sent_}});
    });
  }
  static fakes::ChatScript reply(const json& q, const json& body) {
    return fakes::ChatScript{fakes::FakeChatGateway::reply(q, 200, body)};
  }
  // A conversation of the newest page, about one of the shop's own items.
  static json card(const std::string& id, const std::string& title) {
    return {{"type", 1},
            {"singleChatUserConversation",
             {{"visible", 1},
              {"redPoint", 1},
              {"modifyTime", 1000},
              {"lastMessage", {{"message", {{"messageId", "lm-" + id}, {"createAt", 1000}}}}},
              {"singleChatConversation",
               {{"cid", id + "@pellow"},
                {"pairFirst", "2200@pellow"},
                {"pairSecond", "777@pellow"},
                {"extension", {{"title", title}, {"itemSellerId", "2200"}, {"itemId", "it-" + id}}}}}}}};
  }
  static json message(const std::string& id, const std::string& text) {
    json inner = {{"text", {{"text", text}}}};
    return {{"message",
             {{"messageId", id},
              {"createAt", 1700000000000},
              {"sender", {{"uid", "777@pellow"}}},
              {"content", {{"custom", {{"data", crypto::base64_encode(inner.dump())}}}}}}}};
  }
  // As the dispatcher routes them.
  ActionResult run(const std::string& action, const json& payload) {
    const bool live = action.starts_with("sync_") || action == "send_text" || action == "send_image" ||
                      action == "upload_image" || action == "clear_unread" || action == "query_order" ||
                      action == "polish" || action == "remind" || action == "delay";
    return live ? w.live(action, payload) : w.local(action, payload);
  }

  ChatWorld w;
  std::atomic<std::int64_t> sent_{88000};
};

TEST_F(LiveSnapshotChanges, LiveActionsLeaveTheFollowedCopyEqualToAWholeOne) {
  const json shop = {{"accountId", kChatShop}};
  auto in = [&shop](const json& more) {
    json p = shop;
    p.update(more);
    return p;
  };
  const json chat = in({{"sessionId", "5001"}});
  const std::string jpeg("\xFF\xD8\xFF\xE0 jpeg-bytes\x00\x01", 17);
  const json picture = {{"url", "//img.pellowcdn.example/a.png"}, {"width", 640}, {"height", 480}};
  struct Row {
    const char* name;
    std::string action;
    json payload;
    bool moves = true;  // false: no record moves (a log line at most)
  };
  const std::vector<Row> rows = {
      {"shop import", "account_import", {{"cookies", "_m_h5_tk=tok3_1; cookie2=jar3; unb=3300"}, {"name", "第二家店"}}},
      {"profile", "sync_profile", shop},
      {"items", "sync_items", shop},
      {"staff", "sync_staff", shop},
      {"conversations", "sync_sessions", shop},
      {"older conversations", "sync_sessions_more", shop},
      {"messages", "sync_messages", chat},
      {"older messages", "sync_messages_more", chat},
      {"customer", "sync_customer", chat},
      {"conversation orders", "sync_chat_orders", chat},
      {"recent orders", "sync_orders", shop},
      {"order query", "query_order", in({{"orderId", "3000000001"}, {"sessionId", "5001"}})},
      {"polish", "polish", in({{"confirmed", true}}), false},
      {"receipt reminder", "remind", in({{"orderId", "3000000001"}, {"confirmed", true}}), false},
      {"receipt delay", "delay", in({{"orderId", "3000000001"}, {"confirmed", true}}), false},
      {"unread cleared", "clear_unread", shop},
      {"picture upload", "upload_image",
       in({{"sessionId", "5001"}, {"base64", crypto::base64_encode(jpeg)}, {"width", 800}, {"height", 600}}), false},
      {"text send", "send_text",
       in({{"sessionId", "5001"}, {"requestId", "6f9619ff-8b86-4d11-b42d-00c04fc964ff"}, {"text", "在的"}})},
      {"picture send", "send_image",
       in({{"sessionId", "5001"}, {"requestId", "00000000-0000-4000-8000-000000000077"}, {"text", "[图片]"},
           {"image", picture}})},
  };
  PageCopy page([this](json p) -> ActionResult {
    auto r = w.local("snapshot", std::move(p));
    if (!r) return r;
    return raw_json::to_value(*r);
  });
  page.open();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.action, row.payload);
    ASSERT_TRUE(r) << r.error();
    json changes = page.follow();
    EXPECT_EQ(changes["rows"].size() + changes["gone"].size() > 0, row.moves) << changes.dump();
    EXPECT_EQ(page.difference(), "");
  }
}

// A sign-out and a sign-in move every record out and back in, so row ids
// start again at 1 and an id the copy holds may now name another record. A
// copy held before both follows across them: by changes when fewer than 2,000
// row ids moved, whole past that.
TEST(SnapshotChangesSwitch, SignOutAndSignInLeaveTheFollowedCopyEqualToAWholeOne) {
  struct Case {
    const char* name;
    int first;   // records of the user whose copy the page holds
    int local;   // records of the signed-out workspace
    int second;  // records of the user who signs in next; -1: the first user again
    bool whole;
  };
  const Case cases[] = {
      {"the same user again, a few records", 40, 5, -1, false},
      {"the same user again, 1,500 records", 1500, 5, -1, false},
      {"the same user again, 2,500 records", 2500, 5, -1, true},
      {"another user, a few records each", 40, 5, 30, false},
      {"another user, with 2,500 records", 40, 5, 2500, true},
      {"another user, after 2,500 records", 2500, 5, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalBackend backend;
    Settings settings;
    settings.backend_base_url = backend.base_url();
    settings.http_timeout_ms = 30000;
    DispatchEnv env(false, settings);
    // No cloud cycle runs: what moves is the switch's alone.
    ASSERT_TRUE(env.app().state<cloud::Backup>().try_begin_run());
    auto sign_in = [&](const std::string& user) {
      ASSERT_TRUE(env.call("app_auth_start"));
      auto window = env.shell().window(std::string(product_auth::kSignInLabel));
      ASSERT_TRUE(window);
      const std::string url = window->spec.url;
      ASSERT_TRUE(backend.backend().approve(url.substr(url.find("state=") + 6), user));
      auto done = env.call("app_auth_poll", {{"callback", true}});
      ASSERT_TRUE(done) << done.error();
      ASSERT_EQ((*done)["connected"], true);
    };
    auto sign_out = [&] {
      auto out = env.call("app_auth_logout");
      ASSERT_TRUE(out) << out.error();
    };
    // A shop and its records of three kinds, interleaved in row order.
    auto seed = [&](int count, const std::string& tag) {
      env.with_db([&](Db& db) {
        auto tx = Transaction::begin(db).value();
        auto out = RecordWriter::open(db).value();
        const std::string shop = "shop-" + tag;
        EXPECT_TRUE(out.put("accounts", shop, shop, {{"id", shop}, {"accountId", shop}, {"name", tag}, {"mode", "demo"}}));
        static const char* kinds[] = {"rules", "sessions", "orders"};
        for (int i = 0; i < count; ++i) {
          const std::string id = tag + "-" + std::to_string(i);
          EXPECT_TRUE(out.put(kinds[i % 3], shop, id, {{"id", id}, {"accountId", shop}, {"n", i}}));
        }
        EXPECT_TRUE(tx.commit());
        return 0;
      });
    };

    if (c.second >= 0) {
      sign_in("owner-2");
      seed(c.second, "second");
      sign_out();
    }
    sign_in("owner-1");
    seed(c.first, "first");
    PageCopy page([&env](json p) { return env.call("snapshot", std::move(p)); });
    page.open();
    sign_out();
    seed(c.local, "local");
    sign_in(c.second >= 0 ? "owner-2" : "owner-1");
    json reply = page.ask();
    EXPECT_EQ(!reply.contains("changes"), c.whole);
    EXPECT_EQ(page.difference(), "");
  }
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
