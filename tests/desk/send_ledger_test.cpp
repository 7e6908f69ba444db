// Sending through the send ledger, in process, against the loopback chat
// gateway: the confirmed path, repeats, request ids, every receipt class,
// drafts and the ledger's refusal to guess when it cannot read itself.
#include <gtest/gtest.h>

#include "desk/send_ledger.hpp"
#include "market/chat_connection.hpp"
#include "market/chat_send.hpp"
#include "support/chat_env.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using fakes::ChatOut;
using fakes::ChatScript;
using fakes::FakeChatGateway;
using fakes::FakeGateway;
using tandrel::testing::ChatWorld;
using tandrel::testing::kChatShop;

namespace {

// Runs send_text and send_image through the live action handler against a scripted gateway, then
// compares the frames the gateway received with the outbox, messages, sessions, drafts and audit
// rows left behind. The outbox row, keyed by shop and request id, links the tests: a repeat is
// answered from it, refused as a different message or refused as already tried, without another
// frame going out. Every test starts from a fresh world with one imported shop and conversation
// 5001. A gateway script has to be in place before the send it should answer.
const std::string kSend(kImRouteSend);
const std::string kRequest = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

// The uuid the send put in its own frame. Receipts that echo it or leave it out can confirm a
// send; one that carries a different uuid is a mismatch.
json sent_uuid(const json& request) { return request["body"][0]["uuid"]; }

class SendLedger : public ::testing::Test {
 protected:
  // Bounds the wait for a receipt, which is what ends the "silence" case. The draft test has to
  // release its held reply within this time too.
  SendLedger() : w([](Settings& s) { s.chat_reply_timeout_ms = 3000; }) {
    w.import_shop();
    w.seed_conversation("5001");
  }
  // Without a second argument, each call names the same request, so calling it twice makes a
  // repeat.
  json payload(const std::string& text, const std::string& request = kRequest) {
    return {{"accountId", kChatShop}, {"sessionId", "5001"}, {"requestId", request}, {"text", text}};
  }
  // Dereferences the lookup unchecked, so ask only once a send has written its outbox row.
  json ledger(const std::string& request = kRequest) { return *w.find("outbox", kChatShop, request); }
  std::size_t sends() { return w.chat.requests(kSend).size(); }
  ChatWorld w;
};

TEST_F(SendLedger, ConfirmedSendThenRepeats) {
  ASSERT_TRUE(w.local("draft_store", {{"accountId", kChatShop}, {"sessionId", "5001"}, {"text", "你好"}}).has_value());
  // The receipt gives messageId as a number; the stored message must hold it as the text "88001",
  // and createAt becomes its time.
  w.chat.on(kSend, [](const json& q) {
    return ChatScript{FakeChatGateway::reply(q, 200, {{"messageId", 88001}, {"uuid", sent_uuid(q)}, {"createAt", 1700000000123}})};
  });
  auto r = w.live("send_text", payload("你好"));
  ASSERT_TRUE(r.has_value()) << r.error();
  const json message = {{"id", "88001"},  {"accountId", kChatShop}, {"sessionId", "5001"}, {"text", "你好"},
                        {"mine", true},   {"source", "im"},         {"delivery", "sent"},  {"time", 1700000000123}};
  EXPECT_EQ(*r, message);
  auto frames = w.chat.requests(kSend);
  ASSERT_EQ(frames.size(), 1u);
  const std::string uuid = sent_uuid(frames[0]);
  // The frame's uuid is a prefix that begins with "-", followed by the request id exactly as the
  // caller spelled it.
  EXPECT_EQ(uuid.front(), '-');
  EXPECT_EQ(uuid.substr(uuid.size() - kRequest.size()), kRequest);
  EXPECT_EQ(frames[0]["body"][1]["actualReceivers"], json({"2200@pellow", "777@pellow"}));

  EXPECT_EQ(*w.find("messages", kChatShop, "88001"), message);
  const json s = *w.find("sessions", kChatShop, "5001");
  EXPECT_EQ(s["lastText"], "你好");
  EXPECT_EQ(s["lastMessageId"], "88001");
  EXPECT_EQ(s["time"], 1700000000123);
  EXPECT_EQ(s["sortTime"], 1700000000123);
  // s is const, so indexing does not create a missing key: the session row must hold an explicit
  // null here.
  EXPECT_EQ(s["recentMessageIds"], nullptr);
  EXPECT_FALSE(w.find("drafts", kChatShop, "5001"));
  EXPECT_EQ(ledger()["status"], "sent");
  EXPECT_EQ(ledger()["result"], message);
  const auto audit = w.audit();
  ASSERT_EQ(audit.size(), 2u);  // the import and the send
  // Audit rows come newest first, so index 0 is the send and index 1 the import.
  EXPECT_EQ(audit[0]["action"], "发送文字");
  EXPECT_EQ(audit[0]["detail"], "Pellow已确认接收消息");

  // The same request again: the stored result, no connection, nothing changed.
  const std::size_t connections = w.chat.connection_count();
  auto again = w.live("send_text", payload("你好"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, message);
  EXPECT_EQ(w.chat.connection_count(), connections);
  EXPECT_EQ(w.audit().size(), 2u);
  // Another message under the same id.
  EXPECT_EQ(w.live("send_text", payload("别的")).error(), desk::kSendOtherMessage);
  json image = payload("你好");
  image["image"] = {{"url", "//img.pellowcdn.example/a.png"}, {"width", 1}, {"height", 1}};
  EXPECT_EQ(w.live("send_image", image).error(), desk::kSendOtherMessage);
  EXPECT_EQ(sends(), 1u);
}

TEST_F(SendLedger, RequestIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Accepted are 32 bare hex digits, the hyphenated form in either case, and that form in braces
  // or after urn:uuid:. The refused ones are one digit short, have a wrong separator, a non-hex
  // digit, the wrong brackets or a misspelled prefix.
  const Case cases[] = {
      {"6f9619ff8b864d11b42d00c04fc964ff", true},
      {"6F9619FF-8B86-4D11-B42D-00C04FC964FF", true},
      {"{6f9619ff-8b86-4d11-b42d-00c04fc964ff}", true},
      {"URN:UUID:6f9619ff-8b86-4d11-b42d-00c04fc964ff", true},
      {"6f9619ff-8b86-4d11-b42d-00c04fc964f", false},
      {"6f9619ff_8b86-4d11-b42d-00c04fc964ff", false},
      {"6f9619ff8b864d11b42d00c04fc964fg", false},
      {"(6f9619ff-8b86-4d11-b42d-00c04fc964ff)", false},
      {"urn:uid:6f9619ff-8b86-4d11-b42d-00c04fc964ff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(desk::is_request_uuid(c.id), c.valid) << c.id;
  EXPECT_EQ(w.live("send_text", payload("hi", "not-a-uuid")).error(), "发送请求编号无效");
  // An empty id gets the length error rather than the format error, so the length is checked
  // first.
  EXPECT_EQ(w.live("send_text", payload("hi", "")).error(), "requestId 不能为空且不能超过 80 字节");
  // Two spellings of one UUID are two requests.
  ASSERT_TRUE(w.live("send_text", payload("hi", "{" + kRequest + "}")).has_value());
  ASSERT_TRUE(w.live("send_text", payload("hi", kRequest)).has_value());
  EXPECT_EQ(sends(), 2u);
}

TEST_F(SendLedger, ReceiptClasses) {
  struct Case {
    const char* name;
    std::function<ChatScript(const json&)> script;
    std::string error;
    std::string status;  // ledger status afterwards
    std::string audit;   // detail of the newest audit row ("" when none is written)
  };
  const std::string unconfirmed(kImSendUnconfirmed);
  std::string long_reason;
  for (int i = 0; i < 200; ++i) long_reason += "因";
  // The outcomes fall into three groups. Without a complete receipt the row becomes "unknown",
  // because the message may have arrived. A code other than the integer 200 makes it "failed", and
  // that includes "200" as text and 200.0. A receipt for another message leaves it "submitted" and
  // writes no audit row.
  std::vector<Case> cases = {
      {"no message id", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200, {{"uuid", sent_uuid(q)}})}; },
       unconfirmed, "unknown", "未收到完整回执，未自动重发"},
      {"silence", [](const json&) { return ChatScript{}; }, unconfirmed, "unknown", "未收到完整回执，未自动重发"},
      {"dropped", [](const json&) { return ChatScript{ChatOut::drop()}; }, unconfirmed, "unknown",
       "未收到完整回执，未自动重发"},
      {"code as text", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, "200", {{"messageId", "1"}})}; },
       "Pellow拒绝了本次发送，请在官方聊天检查会话状态", "failed", "Pellow未接受本次消息"},
      {"code 200.0", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200.0, {{"messageId", "1"}})}; },
       "Pellow拒绝了本次发送，请在官方聊天检查会话状态", "failed", "Pellow未接受本次消息"},
      {"login lost", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 403)}; },
       std::string(kImAuthLost), "failed", "Pellow未接受本次消息"},
      {"reason with control characters",
       [&](const json& q) {
         // Control characters are removed before the cut to 180 characters: "ab" plus 178 of the
         // 200 repeated characters remain. Cutting first would leave only 176 of them. The
         // expected text takes 178 * 3 bytes because each of these characters is three bytes in
         // UTF-8.
         return ChatScript{FakeChatGateway::reply(q, 500, {{"reason", "a\u0001b\u0085" + long_reason + "\n"}})};
       },
       "发送失败：ab" + long_reason.substr(0, 178 * 3), "failed", "Pellow未接受本次消息"},
      {"reason of control characters only",
       [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 500, {{"reason", "\u0007\u009f"}})}; },
       "发送失败：", "failed", "Pellow未接受本次消息"},
      {"numeric reason", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 500, {{"reason", 42}})}; },
       "发送失败：42", "failed", "Pellow未接受本次消息"},
      {"receipt for another message",
       [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200, {{"messageId", "9"}, {"uuid", "-1-other"}})}; },
       std::string(desk::kSendReceiptMismatch), "submitted", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The fixed part is 24 characters and the padded counter 12, so 36 and the terminator fit in
    // 40. A new id per case keeps an earlier row from answering.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
    w.chat.on(kSend, c.script);
    const std::size_t rows = w.audit().size();
    auto r = w.live("send_text", payload("第" + std::to_string(n) + "条", id));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(ledger(id)["status"], c.status) << c.name;
    if (c.audit.empty()) {
      EXPECT_EQ(w.audit().size(), rows) << c.name;
    } else {
      EXPECT_EQ(w.audit().at(0)["detail"], c.audit) << c.name;
      EXPECT_EQ(w.audit().at(0)["status"], c.status) << c.name;
    }
    // The text stays as the draft; the repeat sends nothing.
    EXPECT_EQ((*w.find("drafts", kChatShop, "5001"))["text"], "第" + std::to_string(n) + "条") << c.name;
    // Even a "failed" row refuses the same id; another attempt needs a new request id.
    EXPECT_EQ(w.live("send_text", payload("第" + std::to_string(n) + "条", id)).error(), desk::kSendAlreadyTried);
    EXPECT_EQ(sends(), static_cast<std::size_t>(n)) << c.name;
  }
  // A refusal for a lost login leaves the shop as it was.
  auto shop = *w.find("accounts", kChatShop, kChatShop);
  EXPECT_EQ(shop["status"], "unverified");
  EXPECT_FALSE(shop.contains("chatError"));
}

TEST_F(SendLedger, ImageSendAndNullImage) {
  json p = payload("ignored");
  p["image"] = {{"url", "//img.pellowcdn.example/a.png"}, {"width", 640}, {"height", 480}};
  auto r = w.live("send_image", p);
  ASSERT_TRUE(r.has_value()) << r.error();
  // An image message carries this fixed text in place of the caller's "ignored".
  EXPECT_EQ((*r)["text"], "[图片]");
  EXPECT_EQ((*r)["imageUrl"], "//img.pellowcdn.example/a.png");
  EXPECT_EQ(w.audit().at(0)["action"], "发送图片");
  EXPECT_EQ(ledger()["image"], p["image"]);
  EXPECT_FALSE(w.find("drafts", kChatShop, "5001"));
  // A repeat whose image is null is another message.
  json null_image = payload("[图片]");
  null_image["image"] = nullptr;
  EXPECT_EQ(w.live("send_image", null_image).error(), desk::kSendOtherMessage);
  // For a new request a null image is a text send.
  null_image["requestId"] = "00000000-0000-4000-8000-000000000077";
  null_image["text"] = "文字";
  auto text = w.live("send_image", null_image);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_FALSE(text->contains("imageUrl"));
  EXPECT_EQ(w.audit().at(0)["action"], "发送文字");
}

TEST_F(SendLedger, ConnectionFailureAndUnreadableLedger) {
  // A token reply without accessToken stops the send before anything is submitted, so the row can
  // be "failed" rather than "unknown".
  w.gw.on("im_token", [](const fakes::GatewayCall&) { return FakeGateway::ok(json::object()); });
  auto r = w.live("send_text", payload("你好"));
  EXPECT_EQ(r.error(), kImNoToken);
  EXPECT_EQ(ledger()["status"], "failed");
  EXPECT_EQ(w.audit().at(0)["detail"], "连接失败，消息未提交");

  // A ledger row that cannot be read is not taken for a new request.
  const std::string other = "00000000-0000-4000-8000-000000000001";
  // The shop id is written out and has to equal kChatShop, or the lookup would miss this row and
  // treat the request as new.
  w.exec("INSERT INTO records VALUES('outbox','live-2200','" + other + "','{damaged')");
  // With a token available again, a missing token cannot be what stops the next send; zero
  // connections then show that it ended at the ledger.
  w.gw.on("im_token", [](const fakes::GatewayCall&) { return FakeGateway::ok({{"accessToken", "t"}}); });
  r = w.live("send_text", payload("你好", other));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error(), desk::kSendAlreadyTried);
  EXPECT_EQ(w.chat.connection_count(), 0u);
  EXPECT_EQ(sends(), 0u);
}

TEST_F(SendLedger, ADraftEditedDuringTheSendStays) {
  std::atomic<bool> waiting{false};
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // Holds the receipt back until the test releases it, so the draft can change in mid-send. The
  // future is shared because std::function needs a copyable callable.
  w.chat.on(kSend, [&, released](const json& q) {
    waiting = true;
    released.wait();
    return ChatScript{FakeChatGateway::reply(q, 200, {{"messageId", "m-1"}})};
  });
  auto send = w.start(desk::handle_live_action(w.app, w.state, "send_text", payload("原文")));
  ASSERT_TRUE(w.chat.wait_until([&] { return waiting.load(); }, 60s));
  // The row is already "submitted" while the gateway still holds the frame, so it is written
  // before any receipt.
  EXPECT_EQ(ledger()["status"], "submitted");
  ASSERT_TRUE(w.local("draft_store", {{"accountId", kChatShop}, {"sessionId", "5001"}, {"text", "新草稿"}}).has_value());
  release->set_value();
  ASSERT_TRUE(send.get().has_value());
  // Success clears a draft that still equals the sent text, as in the first test; this one changed
  // meanwhile and must survive.
  EXPECT_EQ((*w.find("drafts", kChatShop, "5001"))["text"], "新草稿");
}

}  // namespace
