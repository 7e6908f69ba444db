// The chat routes in the real program (the harness), and the send ledger
// across a crash: the harness is killed (SIGKILL) at each point of a send,
// started again over the same data folder, and the same request is sent
// again. The chat gateway must see the message at most once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/store.hpp"
#include "desk/send_ledger.hpp"
#include "fakes/chat_gateway.hpp"
#include "fakes/gateway.hpp"
#include "market/chat_connection.hpp"
#include "platform/crypto.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using fakes::ChatOut;
using fakes::ChatScript;
using fakes::FakeChatGateway;
using fakes::FakeGateway;
using fakes::Reply;
using tandrel::testing::Harness;
using tandrel::testing::TempDir;

namespace {

// Doubles as the account id and as the scope of every record seeded or looked up here, so the
// ledger row of a send is found under (outbox, kShop, kRequest).
const std::string kShop = "live-2200";
// Fixed on purpose: repeating a send with this id makes it the same request to the ledger, before
// and after a restart.
const std::string kRequest = "3b241101-e2bb-4255-8caf-4136c566a962";
const std::string kSend(kImRouteSend);

// The harness inherits this, so both processes use one protection key.
const bool kKeyDirSet = [] {
  // Runs during static initialization, before a test can open a store. The function-local static
  // keeps the folder until the process exits.
  static TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  return true;
}();

// One shop with one chat session, stored in a data folder that outlives each harness started over
// it. The fake gateways live here too, in the test process, so killing a harness loses neither
// their scripts nor their counts.
class CrashWorld {
 public:
  CrashWorld() : chat_(gw_.settings()) {
    data_ = tandrel::testing::signed_in_data_dir(dir_.path());
    auto db = open_store(db_path());
    if (!db) throw std::runtime_error(db.error());
    check(put_record(*db, "accounts", kShop, kShop,
                     {{"id", kShop}, {"accountId", kShop}, {"mode", "live"}, {"name", "店"}, {"status", "online"}}));
    check(store_credentials(*db, kShop, {{"_m_h5_tk", "tok1_1"}, {"cookie2", "jar1"}, {"unb", "2200"}}));
    check(put_record(*db, "sessions", kShop, "5001",
                     {{"id", "5001"}, {"accountId", kShop}, {"source", "im"}, {"sessionType", 1}, {"userType", 0},
                      {"peerType", 0}, {"buyerId", "777"}, {"cid", "5001@pellow"},
                      {"recipients", {"2200@pellow", "777@pellow"}}}));
    token_ok();
  }
  // Throws because the gtest ASSERT macros need a function returning void and so can't be used in
  // the constructor.
  static void check(const Status& st) {
    if (!st) throw std::runtime_error(st.error());
  }
  std::string db_path() const { return data_ + "/assistant.sqlite3"; }
  // Also called after a crash, to replace a handler that holds the token back.
  void token_ok() {
    gw_.on("im_token", [](const fakes::GatewayCall&) { return FakeGateway::ok({{"accessToken", "t"}}); });
  }
  std::unique_ptr<Harness> start() {
    Harness::Options options;
    options.data_dir = data_;
    options.settings = chat_.harness_settings();
    auto h = std::make_unique<Harness>(options);
    if (!h->ready()) throw std::runtime_error(h->setup_error().value_or("harness not ready"));
    return h;
  }
  // Returns the call id without waiting, so a caller can kill the harness in mid-send or pass the
  // id to wait_reply.
  long send(Harness& h, const std::string& text = "只发一次") {
    return h.send_call("send_text",
                       {{"accountId", kShop}, {"sessionId", "5001"}, {"requestId", kRequest}, {"text", text}});
  }
  // Reads the row from disk through its own connection. A missing row gives a null json, whose
  // "status" is null and so fails the comparison instead of throwing.
  json ledger() {
    auto db = open_store(db_path());
    auto r = find_record(*db, "outbox", kShop, kRequest);
    return (r && *r) ? **r : json();
  }
  // A trigger created here becomes part of the database file, so it also acts on writes made by
  // the harness process.
  void exec(const std::string& sql) {
    auto db = open_store(db_path());
    check(db->exec(sql));
  }
  std::size_t sends() const { return chat_.requests(kSend).size(); }

  // Must stay declared before chat_, whose constructor takes this gateway's settings; members are
  // initialized in declaration order.
  FakeGateway gw_;
  FakeChatGateway chat_;
  TempDir dir_;
  std::string data_;
};

TEST(SendLedgerCrash, NoSecondSendAfterAnyCrashPoint) {
  struct Row {
    const char* point;
    // Drives the first attempt up to its crash point.
    std::function<void(CrashWorld&, Harness&)> crash;
    const char* status;  // ledger status after the restart
    std::size_t sends;   // frames the gateway saw, across both runs
  };
  const Row rows[] = {
      {"prepared, before the frame",
       [](CrashWorld& w, Harness& h) {
         // The token call is held, so the send stops after recording "preparing".
         w.gw_.on("im_token", [](const fakes::GatewayCall&) {
           Reply r = FakeGateway::ok({{"accessToken", "t"}});
           r.delay = 60s;
           return r;
         });
         w.send(h);
         // The kill must wait for the token call to arrive, otherwise it could hit before the
         // ledger row exists. The predicate looks at gw_; chat_ just provides the waiting.
         ASSERT_TRUE(w.chat_.wait_until(
             [&] {
               for (const auto& c : w.gw_.calls()) {
                 if (c.api == FakeGateway::api_of("im_token")) return true;
               }
               return false;
             },
             60s));
         h.kill_now();
         // Without this the resend could stall on the token, and zero sends would prove nothing
         // about the ledger.
         w.token_ok();
       },
       "preparing", 0},
      {"submitted, the gateway holding the receipt",
       [](CrashWorld& w, Harness& h) {
         w.chat_.on(kSend, [](const json&) { return ChatScript{ChatOut::pause(60s)}; });
         w.send(h);
         // The frame has arrived but no receipt goes back. Finding "submitted" after the kill
         // shows that the status is written before the frame leaves.
         ASSERT_TRUE(w.chat_.wait_until([&] { return w.sends() == 1; }, 60s));
         h.kill_now();
       },
       "submitted", 1},
      {"receipt accepted, the final write failing",
       [](CrashWorld& w, Harness& h) {
         // The trigger aborts the update to "sent", so the caller gets an error although the
         // gateway has the message, and the row keeps its earlier status.
         auto r = h.wait_reply(w.send(h));
         ASSERT_FALSE(r.ok) << r;
         EXPECT_EQ(r.error, desk::kSendNotSaved);
         h.kill_now();
       },
       "submitted", 1},
  };
  // A new world for each row starts the send count at zero and the ledger empty.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    CrashWorld w;
    // A write of the "sent" record fails, whatever else is written.
    w.exec("CREATE TRIGGER refuse_sent BEFORE UPDATE ON records WHEN NEW.kind='outbox' AND "
           "json_extract(NEW.body,'$.status')='sent' BEGIN SELECT RAISE(ABORT,'disk full'); END");
    {
      // The inner block destroys the first harness before the ledger is read and a second one
      // starts on the same folder.
      auto h = w.start();
      row.crash(w, *h);
    }
    EXPECT_EQ(w.ledger()["status"], row.status);
    w.exec("DROP TRIGGER refuse_sent");
    // From here a send would succeed and be counted, so the refusals below must come from the
    // ledger.
    w.chat_.on(kSend, [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200, {{"messageId", "m-9"}})}; });
    auto h = w.start();
    auto again = h->wait_reply(w.send(*h));
    ASSERT_FALSE(again.ok) << again;
    EXPECT_EQ(again.error, desk::kSendAlreadyTried);
    // The same request id with another text gets its own error, which shows that the ledger also
    // checks the message.
    EXPECT_EQ(h->call("send_text", {{"accountId", kShop}, {"sessionId", "5001"}, {"requestId", kRequest},
                                    {"text", "换一句"}}).error,
              desk::kSendOtherMessage);
    // In the first row this stays 0: a request left at "preparing" is refused as well, even though
    // its message never went out.
    EXPECT_EQ(w.sends(), row.sends);
    EXPECT_EQ(w.ledger()["status"], row.status);
  }
}

TEST(SendLedgerCrash, ASentRequestAnswersItsResultAfterARestart) {
  CrashWorld w;
  w.chat_.on(kSend, [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200, {{"messageId", "m-1"}})}; });
  json first;
  {
    auto h = w.start();
    auto r = h->wait_reply(w.send(*h));
    ASSERT_TRUE(r.ok) << r;
    first = r.value;
    h->kill_now();
  }
  // Taken after the kill. An equal count later shows that the second harness answered from the
  // stored result without opening a chat connection.
  const std::size_t connections = w.chat_.connection_count();
  auto h = w.start();
  auto again = h->wait_reply(w.send(*h));
  ASSERT_TRUE(again.ok) << again;
  EXPECT_EQ(again.value, first);
  EXPECT_EQ(w.chat_.connection_count(), connections);
  EXPECT_EQ(w.sends(), 1u);
}

TEST(ChatRoutes, AnswerThroughTheRealProgram) {
  CrashWorld w;
  w.chat_.on(std::string(kImRouteNewest), [](const json& q) {
    return ChatScript{FakeChatGateway::reply(q, 200, {{"userConvs", json::array()}, {"hasMore", false}})};
  });
  auto h = w.start();
  auto sessions = h->call("sync_sessions", {{"accountId", kShop}});
  ASSERT_TRUE(sessions.ok) << sessions;
  EXPECT_EQ(sessions.value, json({{"count", 0}, {"page", {{"hasMore", false}, {"nextCursor", "0"}}}, {"source", "im"}}));
  auto messages = h->call("sync_messages", {{"accountId", kShop}, {"sessionId", "5001"}});
  ASSERT_TRUE(messages.ok) << messages;
  EXPECT_EQ(messages.value["source"], "im");
  // The explicit length covers the 8-byte PNG signature plus ten digits, 18 bytes in all.
  std::string png("\x89PNG\r\n\x1a\n0123456789", 18);
  auto upload = h->call("upload_image", {{"accountId", kShop}, {"sessionId", "5001"},
                                         {"base64", crypto::base64_encode(png)}, {"width", 2}, {"height", 3}});
  ASSERT_TRUE(upload.ok) << upload;
  EXPECT_EQ(upload.value["width"], 2);
  // The upload's result is passed on whole as the image, under a request id of its own.
  auto image = h->call("send_image", {{"accountId", kShop}, {"sessionId", "5001"},
                                      {"requestId", "9b2f7c1e-0000-4000-8000-000000000001"}, {"image", upload.value}});
  ASSERT_TRUE(image.ok) << image;
  EXPECT_EQ(image.value["imageUrl"], upload.value["url"]);
  auto orders = h->call("sync_orders", {{"accountId", kShop}});
  ASSERT_TRUE(orders.ok) << orders;
  EXPECT_EQ(orders.value["count"], 0);
  // Still one upload after send_image, so sending reuses the uploaded picture.
  EXPECT_EQ(w.gw_.uploads().size(), 1u);
  EXPECT_EQ(w.sends(), 1u);
}

}  // namespace
