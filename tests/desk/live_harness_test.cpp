// Live actions end to end: the harness's real start-up and dispatcher, a
// signed-in app account, and the loopback gateway over TLS.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "fakes/gateway.hpp"
#include "core/store.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"

using namespace tandrel;
using fakes::FakeGateway;
using fakes::Reply;
using tandrel::testing::Harness;
using tandrel::testing::TempDir;

namespace {

const std::string kShop = "live-2200";

// The harness inherits this, so both processes use one protection key.
const bool kKeyDirSet = [] {
  // Static storage keeps the directory until the process ends, so it outlives each harness that
  // uses it.
  static TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  return true;
}();

json J(const char* text) { return json::parse(text); }

// Starts a harness for each test with a signed-in app account and one unverified shop whose
// cookies are already stored. Tests send it named calls and then read the outcome from the
// database file, through connections of their own.
class LiveHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = tandrel::testing::signed_in_data_dir(dir_.path());
    db_path_ = data + "/assistant.sqlite3";
    {
      // The enclosing block closes this connection before the harness starts on the same file.
      auto db = open_store(db_path_);
      ASSERT_TRUE(db);
      ASSERT_TRUE(put_record(*db, "accounts", kShop, kShop,
                             {{"id", kShop}, {"accountId", kShop}, {"mode", "live"}, {"name", "店"}, {"status", "unverified"}}));
      ASSERT_TRUE(store_credentials(*db, kShop, {{"_m_h5_tk", "tok1_1"}, {"cookie2", "jar1"}, {"unb", "2200"}}));
    }
    Harness::Options options;
    options.data_dir = data;
    options.settings = gw_.harness_settings();
    h_ = std::make_unique<Harness>(options);
    // A failed start ends the test here with its own message, before any call is sent to a harness
    // that is not ready.
    ASSERT_TRUE(h_->ready()) << h_->setup_error().value_or("");
  }

  // Gives a null value when the row is missing or cannot be read, so a test can check absence with
  // is_null().
  json record(std::string_view kind, std::string_view id) {
    auto db = open_store(db_path_);
    auto r = find_record(*db, kind, kShop, id);
    return (r && *r) ? **r : json();
  }
  AccountCookies cookies() {
    auto db = open_store(db_path_);
    auto r = load_credentials(*db, kShop);
    return (r && *r) ? **r : AccountCookies{};
  }
  // Reads the column as it is stored, without going through load_credentials, so a test can see
  // its protected form.
  std::string stored_cookie_text() {
    auto db = open_store(db_path_);
    auto st = db->prepare("SELECT cookies FROM credentials WHERE account='live-2200'");
    auto row = st->step();
    return (row && *row) ? st->column_text(0) : std::string();
  }

  // Members are destroyed in reverse order, so the harness, declared last, goes first, while its
  // gateway and data directory still exist.
  FakeGateway gw_;
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<Harness> h_;
};

TEST_F(LiveHarness, SyncProfileMarksOnline) {
  auto r = h_->call("sync_profile", {{"accountId", kShop}});
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(r.value["status"], "online");
  EXPECT_EQ(record("accounts", kShop)["status"], "online");
  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The names are compared as a vector, so their order in the query counts as well.
  EXPECT_EQ(calls[0].query_keys(), (std::vector<std::string>{"jsv", "appKey", "t", "sign", "api", "v", "type",
                                                             "dataType", "accountSite"}));
  EXPECT_TRUE(calls[0].sign_ok);
  EXPECT_NE(stored_cookie_text().front(), '{');
}

TEST_F(LiveHarness, RenewedTokenRetriedOnceAndStored) {
  // The gateway now goes with the token "fresh" while the shop still signs with tok1. The first
  // call therefore brings the new token, and the second must be signed with it.
  gw_.set_jar("jar1", "fresh");
  auto r = h_->call("sync_profile", {{"accountId", kShop}});
  ASSERT_TRUE(r.ok) << r;
  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].token, "fresh");
  EXPECT_TRUE(calls[1].sign_ok);
  EXPECT_EQ(cookies().at("_m_h5_tk"), "fresh_1700000000000");
}

TEST_F(LiveHarness, ReplyClassesMarkTheShop) {
  struct Case {
    Reply reply;
    std::string error;
    const char* status;
  };
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Set-Cookie", "x5sec=abc; Path=/"}};
  // The order of the cases matters, because the shop's status carries over. The first leaves
  // expired, the second sets risk, and the redirect must leave that risk as it found it.
  const Case cases[] = {
      {FakeGateway::ret({"FAIL_SYS_TOKEN_EXOIRED::令牌过期"}), "AUTH: 登录已过期，请重新登录账号", "expired"},
      {FakeGateway::ret({"FAIL_SYS_USER_VALIDATE::x"}), "RISK: 需要在Pellow官方窗口完成人工验证，已停止本次操作", "risk"},
      {redirect, "Pellow网关返回 HTTP 302", "risk"},  // other failures leave the mark alone
  };
  for (const auto& c : cases) {
    std::size_t before = gw_.call_count();
    gw_.push("profile", c.reply);
    auto r = h_->call("sync_profile", {{"accountId", kShop}});
    ASSERT_FALSE(r.ok) << r;
    EXPECT_EQ(r.error, c.error);
    // One request for each case means that none of these replies is tried again.
    EXPECT_EQ(gw_.call_count() - before, 1u);
    EXPECT_EQ(record("accounts", kShop)["status"], c.status) << c.error;
  }
  // The redirect failed the call, yet the cookie it set was stored.
  EXPECT_EQ(cookies().at("x5sec"), "abc");
}

TEST_F(LiveHarness, SyncItemsStoresItemsAndRawPayload) {
  json data = J(R"({"itemCards":[{"itemId":"i1","price":"¥12.5","picUrl":"http://img.pellowcdn.example/x.jpg"}]})");
  gw_.push("items", FakeGateway::ok(data));
  auto r = h_->call("sync_items", {{"accountId", kShop}});
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(r.value, json({{"count", 1}, {"page", 1}}));
  json item = record("items", "i1");
  // The price text ¥12.5 becomes 1250 hundredths, and the picture address is changed from http to
  // https.
  EXPECT_EQ(item["priceFen"], 1250);
  EXPECT_EQ(item["imageUrl"], "https://img.pellowcdn.example/x.jpg");
  EXPECT_EQ(record("sync_payloads", "items"), data);

  // Item i2 would be valid on its own. The second card has no id and refuses the whole page, so i2
  // is not stored and i1 stays as it was.
  gw_.push("items", FakeGateway::ok(J(R"({"itemCards":[{"itemId":"i2"},{"title":"x"}]})")));
  auto refused = h_->call("sync_items", {{"accountId", kShop}});
  EXPECT_EQ(refused.error, "商品返回缺少 ID，未更新缓存");
  EXPECT_EQ(record("items", "i1"), item);
  EXPECT_TRUE(record("items", "i2").is_null());
}

TEST_F(LiveHarness, PolishWithoutConfirmationSendsNothing) {
  auto r = h_->call("polish", {{"accountId", kShop}, {"confirmed", "true"}});
  EXPECT_EQ(r.error, "请先确认本次真实账号操作");
  EXPECT_EQ(gw_.call_count(), 0u);
}

TEST_F(LiveHarness, RenameDuringSyncSurvives) {
  Reply slow = FakeGateway::ok(J(R"({"module":{"base":{}}})"));
  slow.delay = std::chrono::milliseconds(800);
  gw_.push("profile", slow);
  long sync = h_->send_call("sync_profile", {{"accountId", kShop}});
  // Waits until the gateway has seen the request, so the rename falls into the 800 ms during which
  // the sync is still waiting for its reply.
  for (int i = 0; i < 6000 && gw_.call_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gw_.call_count(), 1u);
  auto renamed = h_->call("account_rename", {{"accountId", kShop}, {"name", "改过的名字"}});
  ASSERT_TRUE(renamed.ok) << renamed;
  auto r = h_->wait_reply(sync);
  ASSERT_TRUE(r.ok) << r;
  // The finished sync must change the status in the current record. Writing back a copy read at
  // its start would undo the rename.
  json shop = record("accounts", kShop);
  EXPECT_EQ(shop["name"], "改过的名字");
  EXPECT_EQ(shop["status"], "online");
}

}  // namespace
