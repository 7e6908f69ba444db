// Chat syncs, the order sync and the image upload of a live shop, in process,
// against the loopback gateways: what is sent, what is stored, and that
// edits made while a sync waits on the network survive it.
#include <gtest/gtest.h>

#include "desk/chat_sync.hpp"
#include "market/chat_connection.hpp"
#include "platform/crypto.hpp"
#include "support/chat_env.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using fakes::ChatOut;
using fakes::ChatScript;
using fakes::FakeChatGateway;
using fakes::FakeGateway;
using fakes::Reply;
using tandrel::testing::ChatWorld;
using tandrel::testing::kChatShop;

namespace {

// The routes scripted with `w.chat.on` and looked up again in `w.chat.requests`: the newest
// conversation page, the pinned conversations and one conversation's message history.
const std::string kNewest(kImRouteNewest);
const std::string kTop(kImRouteTop);
const std::string kHistory(kImRouteMessages);

// Builds one single-chat entry of a conversation page. The id goes out with the suffix "@pellow",
// while the store keeps the bare id, so "11" here is found again as session "11". Side 2200 is the
// shop's own user and 777 the buyer. `ext` is taken by value, so adding the title leaves the
// caller's object alone.
json conv(const std::string& id, const std::string& title, std::int64_t modify = 1000, json ext = json::object()) {
  ext["title"] = title;
  return {{"type", 1},
          {"singleChatUserConversation",
           {{"visible", 1},
            {"redPoint", 1},
            {"modifyTime", modify},
            {"lastMessage", {{"message", {{"messageId", "lm-" + id}, {"createAt", modify}}}}},
            {"singleChatConversation",
             {{"cid", id + "@pellow"}, {"pairFirst", "2200@pellow"}, {"pairSecond", "777@pellow"}, {"extension", ext}}}}}};
}

// Wraps the text the way a message carries it: a JSON object is dumped, base64-encoded and put
// under content.custom.data. The sync has to undo both layers before it can store the plain text.
json message_model(const std::string& id, const std::string& text) {
  json inner = {{"text", {{"text", text}}}};
  return {{"message",
           {{"messageId", id},
            {"createAt", 1700000000000},
            {"sender", {{"uid", "777@pellow"}}},
            {"content", {{"custom", {{"data", crypto::base64_encode(inner.dump())}}}}}}}};
}

// A script of a single status 200 reply, built from the request it answers.
ChatScript answer(const json& request, const json& body) { return {FakeChatGateway::reply(request, 200, body)}; }

class ChatSync : public ::testing::Test {
 protected:
  // Imports the shop first, then installs a default profile answer for all tests. `isOwner` tells
  // the shop's own profile from a buyer's. Both logos lack a scheme, and the sync stores them with
  // "https:" in front. A test that needs other profile behaviour calls `on` again for the same
  // name.
  ChatSync() {
    w.import_shop();
    w.gw.on("im_user", [](const fakes::GatewayCall& c) {
      const bool own = c.data.value("isOwner", false);
      return FakeGateway::ok({{"userInfo",
                               {{"nick", own ? "店主" : "买家昵称"},
                                {"logo", own ? "//img.pellowcdn.example/own.png" : "//img.pellowcdn.example/u.png"}}}});
    });
  }
  // Reads the shop record afresh on each call. It dereferences without a check, so the record must
  // exist; `session` returns the optional because several tests assert that a session is absent.
  json shop() { return *w.find("accounts", kChatShop, kChatShop); }
  std::optional<json> session(const std::string& id) { return w.find("sessions", kChatShop, id); }
  ChatWorld w;
};

TEST_F(ChatSync, SessionsNewestPageWithPinned) {
  w.chat.on(kNewest, [](const json& q) {
    return answer(q, {{"userConvs", {conv("11", "甲"), conv("12", "乙")}}, {"hasMore", true}, {"nextCursor", "800"}});
  });
  // Conversation 12 is on both pages with different times, 1000 here by default and 5 in the
  // pinned copy, which shows later which one was stored.
  w.chat.on(kTop, [](const json& q) { return answer(q, {{"userConvs", {conv("13", "丙"), conv("12", "乙置顶", 5)}}}); });
  auto r = w.live("sync_sessions", {{"accountId", kChatShop}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const json page = {{"hasMore", true}, {"nextCursor", "800"}};
  // Two recent and two pinned entries give 3, because 12 is counted once. The page state comes
  // from the newest page; the pinned answer has none.
  EXPECT_EQ(*r, json({{"count", 3}, {"page", page}, {"source", "im"}}));

  // The newest page is asked for with 2^53 - 1 as its cursor, the largest value of the range in
  // which a double holds every integer exactly. Later pages send the stored cursor in the same
  // place.
  EXPECT_EQ(w.chat.requests(kNewest).at(0)["body"], json::parse("[9007199254740991,50]"));
  EXPECT_EQ(w.chat.requests(kTop).at(0)["body"], json::parse(R"([{"maxCount":2000,"topRank":9007199254740991}])"));
  const json s = shop();
  // Recent conversations come first and pinned ones after them. The duplicate 12 keeps its
  // position in the recent list although its content comes from the pinned copy.
  EXPECT_EQ(s["sessionIds"], json({"11", "12", "13"}));
  EXPECT_EQ(s["sessionPage"], page);
  EXPECT_EQ(s["chatSource"], "im");
  EXPECT_EQ(s["chatError"], nullptr);
  const std::string device = s["imDeviceId"];
  // The device id is 36 characters followed by "-2200", the shop's user. The next check compares
  // it with the `did` header of the first frame, so the stored id must be the one the connection
  // really used.
  EXPECT_EQ(device.size(), 36u + 5u);
  EXPECT_EQ(device.substr(36), "-2200");
  EXPECT_EQ(w.chat.frames().at(0).parsed()["headers"]["did"], device);
  // The pinned copy takes the recent one's place.
  EXPECT_EQ((*session("12"))["sortTime"], 5);
  // The nickname from the profile wins over the conversation title 甲.
  EXPECT_EQ((*session("11"))["buyer"], "买家昵称");
  EXPECT_EQ((*session("11"))["profileVersion"], 2);
  EXPECT_EQ(w.audit().at(0)["action"], "更新最近会话");
  EXPECT_EQ(w.audit().at(0)["status"], "success");

  // A refresh keeps the stored page state and does not fetch fresh profiles.
  const std::size_t profile_calls = w.gw.calls().size();
  // This answer offers cursor 100. The stored state must stay at 800, or a refresh would move the
  // place from which older pages are loaded.
  w.chat.on(kNewest, [](const json& q) {
    return answer(q, {{"userConvs", {conv("11", "")}}, {"hasMore", true}, {"nextCursor", "100"}});
  });
  ASSERT_TRUE(w.live("sync_sessions", {{"accountId", kChatShop}}).has_value());
  EXPECT_EQ(shop()["sessionPage"], page);
  EXPECT_EQ((*session("11"))["buyer"], "买家昵称");  // carried over: the fresh title is empty
  EXPECT_EQ(w.gw.calls().size(), profile_calls + 1);  // the token call only

  // The older page starts from the stored cursor and replaces the state.
  w.chat.on(kNewest, [](const json& q) { return answer(q, {{"userConvs", json::array()}, {"hasMore", false}}); });
  auto more = w.live("sync_sessions_more", {{"accountId", kChatShop}});
  ASSERT_TRUE(more.has_value()) << more.error();
  EXPECT_EQ(w.chat.requests(kNewest).back()["body"], json::parse("[800,50]"));
  // The count stays at 2, one for each of the two `sync_sessions` runs, so loading older
  // conversations does not ask for the pinned ones.
  EXPECT_EQ(w.chat.requests(kTop).size(), 2u);
  // The answer had no `nextCursor`, and the stored state then holds the text "0". Together with
  // `hasMore` false this is what makes the next call return early.
  EXPECT_EQ(shop()["sessionPage"], json({{"hasMore", false}, {"nextCursor", "0"}}));

  // Nothing older: no connection at all.
  const std::size_t connections = w.chat.connection_count();
  auto none = w.live("sync_sessions_more", {{"accountId", kChatShop}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)["count"], 0);
  EXPECT_EQ(w.chat.connection_count(), connections);
}

TEST_F(ChatSync, ProfilesAreFetchedAgainAfterADay) {
  // Turns a single chat into a group chat by setting type 2 and moving the content under the group
  // key names. The page then holds one entry of each kind, and just the single chat should cause a
  // profile call.
  json group = conv("21", "群");
  group["type"] = 2;
  group["groupChatUserConversation"] = group["singleChatUserConversation"];
  group["groupChatUserConversation"]["groupChatConversation"] = group["groupChatUserConversation"]["singleChatConversation"];
  group.erase("singleChatUserConversation");
  w.chat.on(kNewest, [&](const json& q) { return answer(q, {{"userConvs", {conv("11", "甲"), group}}, {"hasMore", false}}); });
  // Counts profile calls alone, since each sync also makes other gateway calls, such as the one
  // for the token.
  auto profile_calls = [&] {
    std::size_t n = 0;
    for (const auto& c : w.gw.calls()) n += c.api == FakeGateway::api_of("im_user") ? 1 : 0;
    return n;
  };
  // Puts the clock back when the test ends, including when an ASSERT returns early. The offset is
  // set through a free function and not through the fixture, so without this a shifted clock would
  // reach the tests that run after this one.
  struct ClockBack {
    ~ClockBack() { set_clock_offset_ms(0); }
  } clock_back;
  ASSERT_TRUE(w.live("sync_sessions", {{"accountId", kChatShop}}).has_value());
  EXPECT_EQ(profile_calls(), 1u);  // the group never
  // 23 hours are 82,800,000 ms. The stored profile is still fresh enough, so the count stays at 1;
  // at 25 hours the same sync fetches it again and the count becomes 2.
  set_clock_offset_ms(23 * 3600 * 1000);
  ASSERT_TRUE(w.live("sync_sessions", {{"accountId", kChatShop}}).has_value());
  EXPECT_EQ(profile_calls(), 1u);
  set_clock_offset_ms(25 * 3600 * 1000);
  auto r = w.live("sync_sessions", {{"accountId", kChatShop}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(profile_calls(), 2u);
  EXPECT_EQ((*session("21"))["userType"], 2);
}

TEST_F(ChatSync, SessionFailuresKeepTheStore) {
  // More pages are promised, but the next cursor equals the one just sent. Following it would ask
  // for the same page again, so the sync refuses the answer and stores no session from it.
  w.chat.on(kNewest, [](const json& q) {
    return answer(q, {{"userConvs", {conv("11", "甲")}}, {"hasMore", true}, {"nextCursor", "9007199254740991"}});
  });
  auto r = w.live("sync_sessions", {{"accountId", kChatShop}});
  EXPECT_EQ(r.error(), "分页游标未前进，请重试更新");
  EXPECT_FALSE(session("11"));
  // The sessions are dropped but the failure itself is written to the shop record, where
  // `chatError` holds the same text the caller gets. The status does not change to "expired",
  // since the login was not the cause.
  EXPECT_EQ(shop()["chatError"], "分页游标未前进，请重试更新");
  EXPECT_EQ(shop()["status"], "unverified");

  w.chat.on(kNewest, [](const json& q) { return answer(q, {{"userConvs", {conv("11", "甲")}}, {"hasMore", false}}); });
  // The conversation page arrives intact here and the login is lost one step later, at the profile
  // call. Session 11 must still not be stored, so profiles have to be complete before anything is
  // written.
  w.gw.on("im_user", [](const fakes::GatewayCall&) { return FakeGateway::ret({"FAIL_SYS_SESSION_EXPIRED::x"}); });
  r = w.live("sync_sessions", {{"accountId", kChatShop}});
  ASSERT_FALSE(r.has_value());
  // `rfind` with position 0 matches at the very start or not at all, so this tests for the prefix
  // "AUTH:" that marks a lost login.
  EXPECT_EQ(r.error().rfind("AUTH:", 0), 0u) << r.error();
  EXPECT_FALSE(session("11"));
  EXPECT_EQ(shop()["status"], "expired");
  // Entry 0 of the audit is the latest one, so it belongs to the run that has just failed.
  EXPECT_EQ(w.audit().at(0)["status"], "failed");
  EXPECT_EQ(w.audit().at(0)["detail"], r.error());

  // A failed write rolls back every session and the shop record.
  w.gw.on("im_user", [](const fakes::GatewayCall&) { return FakeGateway::ok(json::object()); });
  w.chat.on(kNewest, [](const json& q) {
    return answer(q, {{"userConvs", {conv("11", "甲"), conv("12", "乙")}}, {"hasMore", false}});
  });
  // Conversation 12 follows 11 on the page, so 11 has already been written when the trigger aborts
  // the insert of 12. Without one transaction around the whole batch, 11 would stay behind and the
  // check below would find it.
  w.exec("CREATE TRIGGER refuse_12 BEFORE INSERT ON records WHEN NEW.kind='sessions' AND NEW.id='12' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  r = w.live("sync_sessions", {{"accountId", kChatShop}});
  EXPECT_EQ(r.error(), "refused");
  EXPECT_FALSE(session("11"));
  // No earlier run in this test succeeded, so the shop record has no `sessionIds` unless the
  // aborted run left them.
  EXPECT_FALSE(shop().contains("sessionIds"));
}

TEST_F(ChatSync, MessagesFirstPageAndOlderPages) {
  // The conversation gets an item id because the header request is made up of item, session and
  // session type, as the check on `data_text` shows.
  json c = w.conversation("5001");
  c["itemId"] = "i-1";
  w.put("sessions", kChatShop, "5001", c);
  // The header data is spread over three blocks, left, middle and right. The sync flattens them
  // into one object, for example middle.data.subTitle into `subtitle` and the name of the first
  // button into `status`.
  w.gw.on("headinfo", [](const fakes::GatewayCall&) {
    return FakeGateway::ok({{"middle", {{"data", {{"price", "99"}, {"subTitle", "副标题"}, {"tips", "杭州"}}}}},
                            {"left", {{"data", {{"picUrl", "//img.pellowcdn.example/h.jpg"}}}}},
                            {"right", {{"data", {{"btnList", {{{"name", "已付款"}}}}}}}}});
  });
  w.chat.on(kHistory, [](const json& q) {
    return answer(q, {{"userMessageModels", {message_model("m1", "一"), message_model("m2", "二")}},
                      {"hasMore", true},
                      {"nextCursor", 700}});
  });
  auto r = w.live("sync_messages", {{"accountId", kChatShop}, {"sessionId", "5001"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The gateway sends the cursor as the number 700; it is stored and returned as the text "700".
  // The request for the older page turns it back into a number.
  const json page = {{"hasMore", true}, {"nextCursor", "700"}};
  EXPECT_EQ(*r, json({{"count", 2}, {"page", page}, {"source", "im"}}));
  EXPECT_EQ(w.chat.requests(kHistory).at(0)["body"], json::parse(R"(["5001@pellow",false,9007199254740991,50,false])"));
  auto s = *session("5001");
  EXPECT_EQ(s["recentMessageIds"], json({"m1", "m2"}));
  EXPECT_EQ(s["messagePage"], page);
  EXPECT_EQ(s["buyer"], "买家昵称");
  EXPECT_EQ(s["header"], json({{"price", "99"}, {"subtitle", "副标题"}, {"location", "杭州"},
                               {"imageUrl", "https://img.pellowcdn.example/h.jpg"}, {"status", "已付款"}}));
  // Syncing messages also refreshes the shop's own profile, so the avatar on the account record
  // changes along with the session.
  EXPECT_EQ(shop()["avatarUrl"], "https://img.pellowcdn.example/own.png");
  EXPECT_EQ((*w.find("messages", kChatShop, "m2"))["text"], "二");
  auto headinfo = w.gw.calls().back();
  // Compared as raw text, so the order of the keys and the number type of `sessionId` count too:
  // 5001 must go out without quotes although the store keeps it as text.
  EXPECT_EQ(headinfo.data_text, R"({"itemId":"i-1","sessionId":"5001","sessionType":1})");

  // Older page: from the stored cursor, no profiles, state replaced.
  const std::size_t gateway_calls = w.gw.calls().size();
  // m2 is repeated on the older page. It must not be listed twice: m1, m2 and then m2, m0 give m1,
  // m2, m0, with the older page's new ids added at the end.
  w.chat.on(kHistory, [](const json& q) {
    return answer(q, {{"userMessageModels", {message_model("m2", "二"), message_model("m0", "零")}}, {"hasMore", false}});
  });
  r = w.live("sync_messages_more", {{"accountId", kChatShop}, {"sessionId", "5001"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(w.chat.requests(kHistory).back()["body"][2], 700);
  EXPECT_EQ(w.gw.calls().size(), gateway_calls + 1);
  EXPECT_EQ((*session("5001"))["recentMessageIds"], json({"m1", "m2", "m0"}));

  // History exhausted: no connection, no source.
  const std::size_t connections = w.chat.connection_count();
  r = w.live("sync_messages_more", {{"accountId", kChatShop}, {"sessionId", "5001"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, json({{"count", 0}, {"page", {{"hasMore", false}, {"nextCursor", "0"}}}}));
  EXPECT_EQ(w.chat.connection_count(), connections);

  // A refresh of the newest page keeps the history cursor.
  ASSERT_TRUE(w.live("sync_messages", {{"accountId", kChatShop}, {"sessionId", "5001"}}).has_value());
  EXPECT_EQ((*session("5001"))["messagePage"], json({{"hasMore", false}, {"nextCursor", "0"}}));
}

TEST_F(ChatSync, MessageRefusals) {
  // A conversation without `source` counts as a leftover of the old cache. It is refused with a
  // hint to update the list first.
  json old = w.conversation("6001");
  old.erase("source");
  w.put("sessions", kChatShop, "6001", old);
  w.seed_conversation("5001");
  // The message has no `messageId`, so it has no key to be stored under. This answer is reached by
  // the last case alone.
  w.chat.on(kHistory, [](const json& q) { return answer(q, {{"userMessageModels", {{{"message", {{"x", 1}}}}}}, {"hasMore", false}}); });
  struct Case {
    json payload;
    std::string error;
  };
  const Case cases[] = {
      {{{"sessionId", "6001"}}, "此会话来自旧缓存，请先更新最近会话列表"},
      {{{"sessionId", "404"}}, "记录不存在"},
      {{{"sessionId", "5001"}}, "消息缺少编号"},
  };
  for (const Case& c : cases) {
    json payload = c.payload;
    payload["accountId"] = kChatShop;
    auto r = w.live("sync_messages", payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The first two cases are refused from the store, before a connection is opened. One connection
  // in total means that just the third case reached the network.
  EXPECT_EQ(w.chat.connection_count(), 1u);
  // The refused page must not leave page state behind, or the next request for older messages
  // would start from a cursor whose messages were never stored.
  EXPECT_FALSE((*session("5001")).contains("messagePage"));
}

TEST_F(ChatSync, EditsWhileTheSyncWaitsSurvive) {
  w.seed_conversation("5001");
  // The promise holds the sync in the middle of its history request. The handler gets its own copy
  // of the shared future, so it does not depend on the local variable `released`.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<bool> waiting{false};
  w.chat.on(kHistory, [&, released](const json& q) {
    waiting = true;
    released.wait();
    return answer(q, {{"userMessageModels", {message_model("m1", "一")}}, {"hasMore", false}});
  });
  // The sync is started directly instead of through `w.live`, because the test has to go on
  // working while it is in progress.
  auto sync = w.start(desk::handle_live_action(w.app, w.state, "sync_messages",
                                               {{"accountId", kChatShop}, {"sessionId", "5001"}}));
  // Waits until the handler has been entered. From then on the sync has sent its request and lacks
  // the answer, so the edits below are certain to fall into its waiting time.
  ASSERT_TRUE(w.chat.wait_until([&] { return waiting.load(); }, 60s));
  ASSERT_TRUE(w.local("account_rename", {{"accountId", kChatShop}, {"name", "新名字"}}).has_value());
  ASSERT_TRUE(w.local("draft_store", {{"accountId", kChatShop}, {"sessionId", "5001"}, {"text", "草稿"}}).has_value());
  // Written straight to the session record that the sync will update too. A sync that wrote back a
  // copy taken before the wait would lose both the note and the unread count 9.
  json edited = *session("5001");
  edited["unread"] = 9;
  edited["note"] = "本地备注";
  w.put("sessions", kChatShop, "5001", edited);
  // This must come before `sync.get()`: the handler blocks until the value is set, and the sync
  // cannot finish without the handler's answer.
  release->set_value();
  auto r = sync.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(shop()["name"], "新名字");
  // The sync's own results must arrive as well: the new avatar stands next to the new name on one
  // record, so the two changes are merged and neither replaces the other.
  EXPECT_EQ(shop()["avatarUrl"], "https://img.pellowcdn.example/own.png");
  EXPECT_EQ((*w.find("drafts", kChatShop, "5001"))["text"], "草稿");
  auto s = *session("5001");
  EXPECT_EQ(s["note"], "本地备注");
  EXPECT_EQ(s["unread"], 9);
  EXPECT_EQ(s["recentMessageIds"], json({"m1"}));
}

TEST_F(ChatSync, OrderSyncFromHeadCards) {
  // A conversation qualifies for an order lookup when `itemSellerId` is the shop's own user 2200
  // and an item id is present. Conversation 42 has neither, which leaves three header requests for
  // four conversations.
  auto own = [](const std::string& id) {
    return conv(id, "买家", 1000, {{"itemSellerId", "2200"}, {"itemId", "it-" + id}});
  };
  w.chat.on(kNewest, [&](const json& q) {
    return answer(q, {{"userConvs", {own("41"), conv("42", "别人"), own("43"), own("44")}}, {"hasMore", false}});
  });
  std::atomic<int> heads{0};
  w.gw.on("headinfo", [&](const fakes::GatewayCall& c) {
    ++heads;
    // The conversion throws unless the id arrives as a JSON number; the loop further down checks
    // the same for each recorded header call.
    const std::int64_t session = c.data["sessionId"];
    // A business error affects this one conversation. It is counted as skipped and the run goes on
    // with 44.
    if (session == 43) return FakeGateway::ret({"FAIL_BIZ_SOMETHING::x"});
    // The order id may lie under data.commonData or directly under commonData, and may be text or
    // a number. Conversation 41 has the first form with "10", 44 the second with 9.
    if (session == 41) return FakeGateway::ok({{"data", {{"commonData", {{"utArgs", {{"orderId", "10"}}}}}}}});
    return FakeGateway::ok({{"commonData", {{"utArgs", {{"orderId", 9}}}}}});
  });
  w.gw.on("order", [](const fakes::GatewayCall& c) {
    return FakeGateway::ok({{"orderId", c.data["tid"]}, {"orderStatus", "交易成功"}, {"title", "相机"}});
  });
  auto started = std::chrono::steady_clock::now();
  auto r = w.live("sync_orders", {{"accountId", kChatShop}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // A lower bound on the duration. The loopback gateways answer without any delay of their own, so
  // a sync that made its requests without pauses would normally finish sooner and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  // Orders 10 and 9 were saved, all 4 listed conversations count as `sessions`, and the one
  // skipped is 43.
  EXPECT_EQ(*r, json({{"count", 2}, {"notice", ""}, {"sessions", 4}, {"skipped", 1}}));
  EXPECT_EQ(heads.load(), 3);
  std::vector<std::string> tids;
  for (const auto& c : w.gw.calls()) {
    if (c.api == FakeGateway::api_of("order")) tids.push_back(c.data["tid"]);
    if (c.api == FakeGateway::api_of("headinfo")) EXPECT_TRUE(c.data["sessionId"].is_number_integer());
  }
  // The ids keep the order of their conversations, 41 before 44, and are not sorted. The numeric 9
  // is sent as the text "9".
  EXPECT_EQ(tids, (std::vector<std::string>{"10", "9"}));
  EXPECT_TRUE(w.find("orders", kChatShop, "9"));
  // The answers are also kept as they came, under "head-" plus the conversation id and "order-"
  // plus the order id.
  EXPECT_TRUE(w.find("sync_payloads", kChatShop, "head-41"));
  EXPECT_TRUE(w.find("sync_payloads", kChatShop, "order-10"));
  EXPECT_EQ(w.audit().at(0)["detail"], "保存 2 笔订单；1 个会话查询失败");

  // A qualifying conversation whose id is not a number stops the run.
  w.chat.on(kNewest, [&](const json& q) { return answer(q, {{"userConvs", {own("4a")}}, {"hasMore", false}}); });
  r = w.live("sync_orders", {{"accountId", kChatShop}});
  EXPECT_EQ(r.error(), "会话编号无效");
  EXPECT_EQ(w.audit().at(0)["status"], "failed");
}

TEST_F(ChatSync, OrderSyncWithoutCardsAndAfterALostLogin) {
  // Conversation 51 has an item, but its seller is 9 and not the shop, so the shop is the buyer
  // there. 52 has no item at all. Neither may lead to a header or order request.
  w.chat.on(kNewest, [](const json& q) {
    return answer(q, {{"userConvs", {conv("51", "甲", 1000, {{"itemSellerId", "9"}, {"itemId", "x"}}), conv("52", "乙")}},
                      {"hasMore", false}});
  });
  // Marks where this run's calls begin, so that the loop below looks at nothing recorded earlier.
  std::size_t before = w.gw.calls().size();
  auto r = w.live("sync_orders", {{"accountId", kChatShop}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Finding no order is a success with a notice. `skipped` stays 0 because conversations that do
  // not qualify are not failed lookups.
  EXPECT_EQ(*r, json({{"count", 0},
                      {"notice", "最近会话接口未提供关联订单号；不代表没有订单。可按订单号查询。"},
                      {"sessions", 2},
                      {"skipped", 0}}));
  for (std::size_t i = before; i < w.gw.calls().size(); ++i) {
    EXPECT_NE(w.gw.calls()[i].api, FakeGateway::api_of("headinfo"));
    EXPECT_NE(w.gw.calls()[i].api, FakeGateway::api_of("order"));
  }
  EXPECT_EQ(w.audit().at(0)["detail"], "保存 0 笔订单；0 个会话查询失败");

  auto own = [](const std::string& id) { return conv(id, "买家", 1000, {{"itemSellerId", "2200"}, {"itemId", "it"}}); };
  w.chat.on(kNewest, [&](const json& q) { return answer(q, {{"userConvs", {own("61"), own("62")}}, {"hasMore", false}}); });
  // Pushed answers are used up in order: the first goes to conversation 61, the second to 62.
  w.gw.push("headinfo", FakeGateway::ok({{"commonData", {{"utArgs", {{"orderId", "123"}}}}}}));
  w.gw.push("headinfo", FakeGateway::ret({"FAIL_SYS_SESSION_EXPIRED::x"}));
  r = w.live("sync_orders", {{"accountId", kChatShop}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("AUTH:", 0), 0u) << r.error();
  // The answer for 61 was stored before 62 hit the expired login, and it stays. Order 123 is not
  // stored, because a lost login ends the run where a business error would just skip the
  // conversation.
  EXPECT_TRUE(w.find("sync_payloads", kChatShop, "head-61"));
  EXPECT_FALSE(w.find("orders", kChatShop, "123"));
  // Unlike a failed session sync, which sets the shop to "expired", this failure leaves the status
  // as it was.
  EXPECT_EQ(shop()["status"], "unverified");
  EXPECT_EQ(w.audit().at(0)["status"], "failed");
}

// Every road that stores an order follows one rule: a conversation link stored
// earlier survives a road that carries none; every other member is replaced.
TEST_F(ChatSync, OrderRoadsKeepTheConversationLinkAndReplaceTheRest) {
  w.chat.on(kNewest, [](const json& q) {
    return answer(q, {{"userConvs", {conv("41", "买家", 1000, {{"itemSellerId", "2200"}, {"itemId", "it-41"}})}},
                      {"hasMore", false}});
  });
  w.gw.on("headinfo", [](const fakes::GatewayCall&) { return FakeGateway::ok({{"commonData", {{"utArgs", {{"orderId", "10"}}}}}}); });
  // The order handler captures this by reference, so assigning a new title later changes what the
  // gateway answers from then on.
  std::string title = "相机";
  w.gw.on("order", [&](const fakes::GatewayCall& c) {
    return FakeGateway::ok({{"orderId", c.data["tid"]}, {"orderStatus", "交易成功"}, {"title", title}});
  });
  ASSERT_TRUE(w.live("sync_orders", {{"accountId", kChatShop}}).has_value());
  // Naming the conversation in the query is what puts the link, `sessionId` and `peerId`, on the
  // order. The sync before it stored the order without needing one.
  auto queried = w.live("query_order", {{"accountId", kChatShop}, {"orderId", "10"}, {"sessionId", "41"}});
  ASSERT_TRUE(queried.has_value()) << queried.error();
  ASSERT_EQ((*queried)["sessionId"], "41");
  const json peer = (*queried)["peerId"];
  // Checked here because the later comparisons with `peer` would also hold if the member were
  // missing on both sides.
  ASSERT_FALSE(peer.is_null());

  // A member no road writes any more, then the order sync and the order query
  // without a conversation: the link stays, the rest is the fresh record.
  json stale = *w.find("orders", kChatShop, "10");
  stale["leftover"] = "old";
  w.put("orders", kChatShop, "10", stale);
  title = "新相机";
  ASSERT_TRUE(w.live("sync_orders", {{"accountId", kChatShop}}).has_value());
  json after_sync = *w.find("orders", kChatShop, "10");
  EXPECT_EQ(after_sync["sessionId"], "41");
  EXPECT_EQ(after_sync["peerId"], peer);
  EXPECT_FALSE(after_sync.contains("leftover")) << after_sync;

  // Puts back the record with the link and the leftover member, so the order query starts from the
  // same state as the sync did.
  w.put("orders", kChatShop, "10", stale);
  auto plain = w.live("query_order", {{"accountId", kChatShop}, {"orderId", "10"}});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ((*plain)["sessionId"], "41");
  EXPECT_EQ((*plain)["peerId"], peer);
  EXPECT_FALSE(plain->contains("leftover")) << *plain;
  // What the query returns is exactly what was stored, including the link taken over from the
  // earlier record.
  EXPECT_EQ(*w.find("orders", kChatShop, "10"), *plain);
}

// Records are written one after another until one is refused: "a" stays, the empty id stops the
// call and "c" is not reached. The function does not undo its earlier writes, so a caller that
// needs all or nothing has to supply the transaction.
TEST_F(ChatSync, UpsertRefusesARecordWithoutId) {
  const std::vector<json> records = {{{"id", "a"}}, {{"id", ""}}, {{"id", "c"}}};
  auto st = w.with_db([&](Db& db) { return desk::upsert_records_by_id(records, db, "items", kChatShop); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "记录缺少编号");
  EXPECT_TRUE(w.find("items", kChatShop, "a"));
  EXPECT_FALSE(w.find("items", kChatShop, ""));
  EXPECT_FALSE(w.find("items", kChatShop, "c"));
}

// ---- image upload

std::string png(std::size_t size) {
  // The 8-byte PNG signature, padded with "p" to the wanted size. That is enough for a check of
  // the leading bytes, though it is no decodable picture. A size below 8 would cut the signature
  // itself.
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}

TEST_F(ChatSync, UploadRequestByteForByte) {
  w.seed_conversation("5001");
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end: 4 marker bytes, 11 of text and 2 at the end make 17.
  std::string jpeg("\xFF\xD8\xFF\xE0 jpeg-bytes\x00\x01", 17);
  // The blanks and the line break around the base64 text must be tolerated. No image type is
  // passed in; it has to be found from the leading bytes.
  auto r = w.live("upload_image", {{"accountId", kChatShop},
                                   {"sessionId", "5001"},
                                   {"base64", "  " + crypto::base64_encode(jpeg) + "\n"},
                                   {"width", 800},
                                   {"height", 600}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json({{"url", "https://img.pellowcdn.example/chat/upload.png"}, {"width", 800}, {"height", 600}, {"type", 0}}));
  auto uploads = w.gw.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/api/upload.api?floderId=0&appkey=pl_chat&_input_charset=utf-8");
  EXPECT_EQ(up.header("Host"), w.settings.upload_host);
  EXPECT_EQ(up.header("Cookie"), "_m_h5_tk=tok1_1; cookie2=jar1; unb=2200");
  EXPECT_EQ(up.header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(up.header("Origin"), w.settings.web_origin);
  EXPECT_EQ(up.header("Referer"), w.settings.web_origin + "/");
  std::vector<std::string> order;
  // Picks the four headers out of all that were sent while keeping their order, so other headers
  // may stand between them but their own sequence is fixed.
  for (const auto& [name, value] : up.headers) {
    for (const char* n : {"Cookie", "X-Requested-With", "Origin", "Referer"}) {
      if (name == n) order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Cookie", "X-Requested-With", "Origin", "Referer"}));
  const std::string type = *up.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u);
  // The boundary is read from the request itself, so the expected body can be built without
  // knowing how it was chosen.
  const std::string boundary = type.substr(prefix.size());
  // One file part with its name and type taken from the recognised format. The line break after
  // the image bytes belongs to the closing boundary and not to the image.
  EXPECT_EQ(up.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chat.jpeg\"\r\n" +
                         "Content-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n--" + boundary + "--\r\n");
}

TEST_F(ChatSync, UploadRefusalsAndAnswers) {
  w.seed_conversation("5001");
  // Width and height are `json` so that the cases can pass fractions and text as well as integers.
  auto payload = [](std::string bytes, json width = 10, json height = 10) {
    return json{{"accountId", kChatShop}, {"sessionId", "5001"}, {"base64", crypto::base64_encode(bytes)},
                {"width", width}, {"height", height}};
  };
  const std::string size_text = "请选择 10 MB 以内的 PNG、JPEG、GIF 或 WebP 图片";
  // Twelve bytes, just enough to get past the size check that refuses 11, so the refusal comes
  // from the missing WEBP mark.
  std::string riff = "RIFF0000WEBX";
  // The name is printed on a failure, because several cases share one error text.
  struct Case {
    const char* name;
    json payload;
    std::string error;
  };
  json data_url = payload(png(20));
  data_url["base64"] = "data:image/png;base64," + data_url["base64"].get<std::string>();
  json other = payload(png(20));
  other["sessionId"] = "404";
  std::vector<Case> cases = {
      {"11 bytes", payload(png(11)), size_text},
      {"one byte too many", payload(png(10485761)), size_text},
      {"GIF88a", payload("GIF88a-------"), "图片格式不支持"},
      {"RIFF without WEBP", payload(riff), "图片格式不支持"},
      {"width 0", payload(png(20), 0), "图片尺寸无效"},
      {"width 20001", payload(png(20), 20001), "图片尺寸无效"},
      {"fractional", payload(png(20), 800.5), "图片尺寸无效"},
      {"negative", payload(png(20), -3), "图片尺寸无效"},
      {"text", payload(png(20), "800"), "图片尺寸无效"},
      {"data URL", data_url, "图片数据无效"},
      {"no conversation", other, "记录不存在"},
  };
  for (const Case& c : cases) {
    auto r = w.live("upload_image", c.payload);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  json group = w.conversation("7001");
  group["userType"] = 2;
  w.put("sessions", kChatShop, "7001", group);
  json to_group = payload(png(20));
  to_group["sessionId"] = "7001";
  EXPECT_EQ(w.live("upload_image", to_group).error(), "通知及系统会话不可回复，请选择普通聊天会话");
  // Checked after all the refusals together: each of them, including the group chat, was decided
  // before anything was sent.
  EXPECT_TRUE(w.gw.uploads().empty());

  // Answers of the service, in order.
  w.gw.push_upload(Reply{302, {{"Location", "/login"}, {"Set-Cookie", "cookie2=jar2; Path=/"}}, ""});
  w.gw.push_upload(Reply::json("{}", 500));
  w.gw.push_upload(Reply::json("not json"));
  Reply cut_off;  // the head arrives, the body breaks off
  // 200 bytes are announced but the body stops after a few. The upload fails like an unreadable
  // answer, yet the head was complete and its cookie counts.
  cut_off.raw =
      "HTTP/1.1 200 OK\r\nSet-Cookie: x5sec=renewed; Path=/\r\nContent-Length: 200\r\n\r\n{\"object\":{\"ur";
  w.gw.push_upload(cut_off);
  // A well-formed answer whose address is on a foreign host is treated as having no valid address.
  w.gw.push_upload(Reply::json(R"({"object":{"url":"https://elsewhere.example/x.png"}})"));
  w.gw.push_upload(Reply::json(R"({"object":{"url":"//img.pellowcdn.example/ok.png"}})"));
  const std::string expected[] = {"图片服务要求重新登录，请重新验证账号后再试", "图片服务未接受上传（HTTP 500）",
                                  "图片上传响应无效", "图片上传响应无效", "图片上传未返回有效地址"};
  // Each call uses up one queued answer. The size 20000 by 20000 is the largest accepted, one
  // below the 20001 refused above.
  for (const std::string& e : expected) EXPECT_EQ(w.live("upload_image", payload(png(20), 20000, 20000)).error(), e);
  // The redirect's and the cut-off reply's cookies reached the stored map.
  auto stored = *desk::load_account_cookies(w.state, kChatShop);
  EXPECT_EQ(stored["cookie2"], "jar2");
  EXPECT_EQ(stored["x5sec"], "renewed");
  // Exactly 10 × 1024 × 1024 bytes, the largest size accepted; one byte more was refused above.
  // The address comes back with "https:" added.
  auto ok = w.live("upload_image", payload(png(10485760), 20000, 20000));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)["url"], "https://img.pellowcdn.example/ok.png");
}

}  // namespace
