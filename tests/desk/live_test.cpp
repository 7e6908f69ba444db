// Live seller actions and shop import, in process, against the loopback gateway.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include "desk/desk.hpp"
#include "fakes/gateway.hpp"
#include "desk/shops.hpp"
#include "support/desk_env.hpp"

using namespace tandrel;
using fakes::FakeGateway;
using fakes::Reply;

namespace {

// The protection key lives under XDG_CONFIG_HOME; keep it out of the real home.
const bool kKeyDirSet = [] {
  // This runs during static initialisation, so the directory is set before a test first needs the
  // protection key.
  tandrel::testing::isolate_config_home();
  return true;
}();

const std::string kShop = "live-2200";

json J(const char* text) { return json::parse(text); }

// Holds what a live action needs in one process: the loopback gateway, a temporary store, a
// runtime, an application without a window and the service state. Helpers run an action's
// coroutine to its end and hand back the result, and others read or change the store under its
// lock. Tests differ in the replies they queue and the rows they seed, and many count gateway
// calls and audit rows to show what did not happen.
class LiveTest : public ::testing::Test {
 protected:
  // The HTTP client is given the gateway's certificate file and name resolution, which is how its
  // TLS requests reach the loopback server.
  LiveTest()
      : dir_(tandrel::testing::make_temp_dir()),
        app_(shell_, gw_.settings(), rt_),
        state_(std::make_shared<HttpClient>(
                   HttpOptions{5000, std::string(kUserAgent), gw_.settings().ca_file, gw_.settings().resolve}),
               open_db(dir_ + "/assistant.sqlite3")) {}
  ~LiveTest() override {
    // The runtime is stopped first, so no task still uses the store when its directory is deleted.
    // A failed deletion is reported through ec and does not fail the test.
    rt_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Turns a failed open into an exception, because the state needs a ready Db while the
  // constructor's initialiser list runs.
  static Db open_db(const std::string& path) {
    auto db = open_store(path);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  // Holds the operation lock, as a live action in flight would, until the
  // returned promise is set.
  std::shared_ptr<std::promise<void>> hold_operation_lock() {
    // Two promises work in opposite directions: held tells the test that the lock is taken, and
    // release tells the coroutine to let it go.
    auto held = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    asio::co_spawn(
        rt_.workers(),
        [this, held, rf = release->get_future().share()]() mutable -> Task<void> {
          auto lock = co_await state_.op_lock().lock();
          held->set_value();
          // The wait is handed to run_blocking, so the coroutine is suspended and leaves the
          // workers to the action under test. The lock is given up when the coroutine ends.
          co_await run_blocking(rt_, [rf] { rf.wait(); });
        },
        asio::detached);
    // Returning before the lock is held would let the action under test get there first.
    held->get_future().wait();
    return release;
  }

  // Spawns the task on the workers and waits for its result, which lets plain test code call a
  // coroutine. The calling thread is blocked meanwhile, so tests that need to act during a call
  // run this on another thread.
  ActionResult run(Task<ActionResult> task) {
    std::promise<ActionResult> done;
    auto f = done.get_future();
    asio::co_spawn(
        rt_.workers(), [&done, t = std::move(task)]() mutable -> Task<void> { done.set_value(co_await std::move(t)); },
        asio::detached);
    return f.get();
  }
  ActionResult live(const std::string& action, json payload) {
    return run(desk::handle_live_action(app_, state_, action, std::move(payload)));
  }
  // Goes through the import action with cookie text, so parsing and the wait for the operation
  // lock are part of what is tested.
  ActionResult import_text(const std::string& cookies, const std::string& name = "") {
    return run(desk::account_import_action(app_, state_, {{"cookies", cookies}, {"name", name}}));
  }
  // Calls the import function directly with a ready cookie map. The import writes an audit row of
  // its own, so tests that count rows afterwards start from one.
  void import_shop(const std::string& token = "tok1_1") {
    auto r = desk::import_account(state_, {{"_m_h5_tk", token}, {"cookie2", "jar1"}, {"unb", "2200"}}, "我的店");
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Runs fn on the store's connection and holds the lock for just that call. The other helpers
  // finish their store work inside fn and return plain values, so no statement outlives the lock.
  template <class F>
  auto db(F fn) {
    auto guard = lock_db(state_.store());
    if (!guard) throw std::runtime_error(guard.error());
    return fn(guard->db());
  }
  void put(std::string_view kind, std::string_view id, const json& body, std::string_view account = kShop) {
    db([&](Db& d) {
      if (auto st = put_record(d, kind, account, id, body); !st) throw std::runtime_error(st.error());
      return 0;
    });
  }
  // An empty optional means that there is no such row, which tests use to show that a refused
  // action stored nothing.
  std::optional<json> find(std::string_view kind, std::string_view id, std::string_view account = kShop) {
    return db([&](Db& d) { return *find_record(d, kind, account, id); });
  }
  std::vector<json> audit() {
    return db([&](Db& d) { return *read_audit_rows(d); });
  }
  // Reads the column as it is stored, past the decoding that stored_cookies goes through.
  std::string stored_cookie_text(const std::string& account = kShop) {
    return db([&](Db& d) {
      auto st = d.prepare("SELECT cookies FROM credentials WHERE account=?1");
      st->bind(1, account);
      auto row = st->step();
      return (row && *row) ? st->column_text(0) : std::string();
    });
  }
  void exec(const std::string& sql) {
    db([&](Db& d) {
      if (auto st = d.exec(sql); !st) throw std::runtime_error(st.error());
      return 0;
    });
  }
  std::int64_t count(const std::string& sql) {
    return db([&](Db& d) {
      auto st = d.prepare(sql);
      (void)*st->step();
      return st->column_int(0);
    });
  }
  // Loads through desk::load_account_cookies, which undoes the protection and validates the map. A
  // refusal becomes an exception and fails the test.
  AccountCookies stored_cookies() {
    auto r = desk::load_account_cookies(state_, kShop);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }

  // The order counts: the application and the state are built from the gateway's settings, and the
  // state opens its store inside dir_, so these must be constructed first.
  FakeGateway gw_;
  std::string dir_;
  Runtime rt_{2, 2};
  tandrel::testing::WindowlessShell shell_;
  App app_;
  service::State state_;
};

TEST_F(LiveTest, SyncProfileMarksOnline) {
  import_shop();
  gw_.push("profile", FakeGateway::ok(J(R"({"module":{"base":{"displayName":"闲置小铺"}}})")));
  // The spaces around the shop id are trimmed before the shop is looked up.
  auto r = live("sync_profile", {{"accountId", " " + kShop + " "}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["status"], "online");
  EXPECT_EQ((*r)["name"], "闲置小铺");
  EXPECT_EQ(*find("accounts", kShop), *r);

  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query_keys(), (std::vector<std::string>{"jsv", "appKey", "t", "sign", "api", "v", "type",
                                                             "dataType", "accountSite"}));
  EXPECT_TRUE(calls[0].sign_ok);
  EXPECT_EQ(calls[0].api, "mtop.idle.web.user.page.nav");
  EXPECT_EQ(calls[0].data_text, "{}");

  auto rows = audit();
  ASSERT_GE(rows.size(), 1u);
  // Rows are read newest first, so row 0 belongs to this call and the import's row lies behind it.
  EXPECT_EQ(rows[0]["action"], "验证账号");
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[0]["detail"], "Pellow接口返回成功");
}

TEST_F(LiveTest, SyncProfileNameFallbacks) {
  struct Case {
    json data;
    const char* name;
  };
  // A missing displayName gives way to nick. An empty displayName does not: the shop then keeps
  // the name it was imported with, as it does when the reply holds no name at all.
  const Case cases[] = {
      {J(R"({"module":{"base":{"nick":"昵称"}}})"), "昵称"},
      {J(R"({"module":{"base":{"displayName":"","nick":"昵称"}}})"), "我的店"},
      {json::object(), "我的店"},
  };
  for (const auto& c : cases) {
    // Importing again puts the name back, so no case sees the name that the case before it stored.
    import_shop();
    gw_.push("profile", FakeGateway::ok(c.data));
    auto r = live("sync_profile", {{"accountId", kShop}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["name"], c.name) << c.data.dump();
    EXPECT_EQ((*r)["status"], "online");
  }
}

TEST_F(LiveTest, RenewedTokenIsRetriedAndStored) {
  import_shop();
  gw_.set_jar("jar1", "fresh");
  auto r = live("sync_profile", {{"accountId", kShop}});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].token, "fresh");
  EXPECT_EQ(gw_.bad_calls(), 0u);
  // The renewed token must also reach the store, or the next action would sign with the old one
  // and need the same second call.
  EXPECT_EQ(stored_cookies().at("_m_h5_tk"), "fresh_1700000000000");
}

TEST_F(LiveTest, FailuresMarkTheShop) {
  struct Case {
    const char* label;
    Reply reply;
    std::string error;
    const char* status;
  };
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "https://passport.pellow.example/"}, {"Set-Cookie", "x5sec=abc; Path=/"}};
  const Case cases[] = {
      {"token without renewal", FakeGateway::ret({"FAIL_SYS_TOKEN_EXOIRED::令牌过期"}),
       "AUTH: 登录已过期，请重新登录账号", "expired"},
      {"risk", FakeGateway::ret({"RGV587_ERROR::SM::哎哟喂"}),
       "RISK: 需要在Pellow官方窗口完成人工验证，已停止本次操作", "risk"},
      {"redirect", redirect, "Pellow网关返回 HTTP 302", "unverified"},
  };
  for (const auto& c : cases) {
    // A fresh import puts the status back to unverified, so that value after the redirect means
    // the failure did not touch it.
    import_shop();
    put("accounts", kShop, [&] {
      json shop = *find("accounts", kShop);
      // An old chat error is planted to show that a failed sync may change the status but leaves
      // this member alone.
      shop["chatError"] = "旧错误";
      return shop;
    }());
    std::size_t before = gw_.call_count();
    gw_.push("profile", c.reply);
    auto r = live("sync_profile", {{"accountId", kShop}});
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
    // None of the three failures is tried again, not even the expired token, because its reply
    // brings no new one.
    EXPECT_EQ(gw_.call_count() - before, 1u) << c.label;
    json shop = *find("accounts", kShop);
    EXPECT_EQ(shop["status"], c.status) << c.label;
    EXPECT_EQ(shop["chatError"], "旧错误") << c.label;
    auto rows = audit();
    EXPECT_EQ(rows[0]["action"], "验证账号");
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[0]["detail"], c.error);
  }
  // The redirect's cookie was kept although the call failed.
  EXPECT_EQ(stored_cookies().at("x5sec"), "abc");
}

TEST_F(LiveTest, SyncItemsStoresRecordsAndRawPayload) {
  import_shop();
  json data = J(R"({"itemCards":[{"itemId":"i1","title":"相机","price":"¥9.9","mainPic":"//img.pellowcdn.example/c.jpg"},
                                  {"id":7,"priceFen":100}],"extra":"kept"})");
  gw_.push("items", FakeGateway::ok(data));
  auto r = live("sync_items", {{"accountId", kShop}, {"page", 3}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json({{"count", 2}, {"page", 3}}));
  // The page from the payload goes out as pageNumber. The body is compared as text, so the order
  // of its members counts too.
  EXPECT_EQ(gw_.calls()[0].data_text,
            R"({"auctionTypes":["b","d","a"],"onlineSubTab":1,"pageNumber":3,"rowsPerPage":20})");

  json item = *find("items", "i1");
  // ¥9.9 becomes 990 hundredths, and a picture address without a scheme is given https.
  EXPECT_EQ(item["priceFen"], 990);
  EXPECT_EQ(item["imageUrl"], "https://img.pellowcdn.example/c.jpg");
  EXPECT_EQ(item["accountId"], kShop);
  // A numeric id is stored under its text form, "7", and a priceFen already in the reply is taken
  // over as it is.
  EXPECT_EQ((*find("items", "7"))["priceFen"], 100);
  // The raw reply is kept whole, including the member extra, which has no place in the item
  // records.
  EXPECT_EQ(*find("sync_payloads", "items"), data);
  EXPECT_EQ(audit()[0]["action"], "同步商品页");
}

TEST_F(LiveTest, ItemWithoutIdRefusesThePage) {
  import_shop();
  json cached = {{"id", "old"}, {"accountId", kShop}, {"title", "缓存"}};
  put("items", "old", cached);
  // The valid card comes first. Finding new1 in the store would mean that items were written
  // before the whole page had been checked.
  json data = J(R"({"itemCards":[{"itemId":"new1"},{"title":"无 ID"}]})");
  gw_.push("items", FakeGateway::ok(data));
  auto r = live("sync_items", {{"accountId", kShop}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "商品返回缺少 ID，未更新缓存");
  EXPECT_EQ(*find("items", "old"), cached);
  EXPECT_FALSE(find("items", "new1").has_value());
  EXPECT_EQ(*find("sync_payloads", "items"), data);  // stored before normalising
  EXPECT_EQ(audit()[0]["status"], "failed");
  // The gateway call itself succeeded, so refusing its contents leaves the shop's status as the
  // import set it.
  EXPECT_EQ((*find("accounts", kShop))["status"], "unverified");
}

TEST_F(LiveTest, PageRule) {
  import_shop();
  struct Case {
    json page;
    std::optional<int> sent;  // none: refused with 页码无效
  };
  // Among the whole numbers from zero up, 1000 is sent as it is, while 0, 1001 and 5000 are
  // refused. The values -2, 2.5, "3", null and true are not refused but fall back to page 1.
  const Case cases[] = {
      {1000, 1000}, {1001, std::nullopt}, {0, std::nullopt}, {-2, 1},         {2.5, 1},
      {"3", 1},     {nullptr, 1},         {true, 1},         {json(5000), std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty page is queued for each case. For a refused page number it must stay unused, which
    // the unchanged call count shows.
    gw_.push("items", FakeGateway::ok({{"itemCards", json::array()}}));
    std::size_t before = gw_.call_count();
    auto r = live("sync_items", {{"accountId", kShop}, {"page", c.page}});
    if (c.sent) {
      ASSERT_TRUE(r.has_value()) << c.page.dump() << ": " << r.error();
      EXPECT_EQ(gw_.calls().back().data["pageNumber"], *c.sent) << c.page.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << c.page.dump();
      EXPECT_EQ(r.error(), "页码无效");
      EXPECT_EQ(gw_.call_count(), before);
    }
  }
  // The page is checked for sync_profile as well, although that action sends no page to the
  // gateway.
  auto profile = live("sync_profile", {{"accountId", kShop}, {"page", 5000}});
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error(), "页码无效");
}

TEST_F(LiveTest, SellerOperationsNeedConfirmationAndOwnOrder) {
  import_shop();
  // An order with an empty sellerId is let through, 2200 matches the shop and 9999 does not. The
  // id 22000 begins with 2200 and shows that the whole id is compared.
  put("orders", "3000000001", {{"id", "3000000001"}, {"sellerId", ""}});
  put("orders", "3000000002", {{"id", "3000000002"}, {"sellerId", "9999"}});
  put("orders", "3000000003", {{"id", "3000000003"}, {"sellerId", "2200"}});
  put("orders", "3000000004", {{"id", "3000000004"}, {"sellerId", "22000"}});
  struct Case {
    const char* action;
    json payload;
    std::string error;  // empty: sent
    std::string data;
  };
  // The string "true" and the number 1 do not confirm an operation. In the last case the order id
  // is trimmed before the order is looked up and before it is sent.
  const Case cases[] = {
      {"polish", {{"confirmed", "true"}}, "请先确认本次真实账号操作", ""},
      {"polish", {{"confirmed", 1}}, "请先确认本次真实账号操作", ""},
      {"polish", json::object(), "请先确认本次真实账号操作", ""},
      {"polish", {{"confirmed", true}}, "", R"({"doTask":false})"},
      {"remind", {{"confirmed", true}, {"orderId", "3000000002"}}, "当前账号不是该订单卖家，不能执行卖家操作", ""},
      {"remind", {{"confirmed", true}, {"orderId", "404"}}, "记录不存在", ""},
      {"remind", {{"confirmed", true}}, "orderId 不能为空且不能超过 100 字节", ""},
      {"remind", {{"confirmed", true}, {"orderId", "3000000001"}}, "", R"({"orderId":"3000000001"})"},
      {"remind", {{"confirmed", true}, {"orderId", "3000000003"}}, "", R"({"orderId":"3000000003"})"},
      {"delay", {{"confirmed", true}, {"orderId", "3000000004"}}, "当前账号不是该订单卖家，不能执行卖家操作", ""},
      {"delay", {{"confirmed", true}, {"orderId", " 3000000001 "}}, "", R"({"delayTime":"3","orderId":"3000000001"})"},
  };
  for (const auto& c : cases) {
    json payload = c.payload;
    payload["accountId"] = kShop;
    // Calls and audit rows pile up over the table, so both counts are taken anew and each case is
    // judged by the difference.
    std::size_t calls = gw_.call_count();
    std::size_t rows = audit().size();
    auto r = live(c.action, payload);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.action << ": " << r.error();
      EXPECT_EQ(*r, json({{"ok", true}}));
      EXPECT_EQ(gw_.call_count(), calls + 1);
      EXPECT_EQ(gw_.calls().back().data_text, c.data);
    } else {
      ASSERT_FALSE(r.has_value()) << c.action << " " << c.payload.dump();
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(gw_.call_count(), calls) << c.action << " " << c.payload.dump();
      EXPECT_EQ(audit().size(), rows) << "refusals write no audit row";
    }
  }
}

TEST_F(LiveTest, SellerOperationSucceedsEvenWhenCookieSaveFails) {
  import_shop();
  // The reply hands back a cookie map of another user, which cannot be saved for this shop.
  gw_.push("polish", FakeGateway::ok(json::object(), {{"Set-Cookie", "unb=3300; Path=/"}}));
  // The operation has already taken effect at the gateway, so the answer stays a success and the
  // failed save is added as a warning.
  auto r = live("polish", {{"accountId", kShop}, {"confirmed", true}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["warning"], "登录状态未能保存：登录凭据与账号不匹配");
  EXPECT_EQ(audit()[0]["action"], "全店擦亮");
  EXPECT_EQ(audit()[0]["status"], "success");
  // The operation log says so too: the next action may ask for a new login.
  EXPECT_EQ(audit()[0]["detail"], "Pellow接口返回成功，但登录状态未能保存：登录凭据与账号不匹配");
  // The map for user 3300 must not replace the one that belongs to this shop.
  EXPECT_EQ(stored_cookies().at("unb"), "2200");

  // A read action with the same save failure answers the save failure instead.
  gw_.push("profile", FakeGateway::ok(json::object(), {{"Set-Cookie", "unb=3300; Path=/"}}));
  auto p = live("sync_profile", {{"accountId", kShop}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "登录凭据与账号不匹配");
  // The profile reply was good, yet the shop is not marked online when its cookies could not be
  // saved.
  EXPECT_EQ((*find("accounts", kShop))["status"], "unverified");
}

TEST_F(LiveTest, SellerOperationSucceedsEvenWhenAuditWriteFails) {
  import_shop();
  put("orders", "3000000001", {{"id", "3000000001"}});
  // The trigger makes SQLite abort each insert into audit. It is created after import_shop, whose
  // own audit row would otherwise be refused and end the test early.
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT,'audit refused'); END");
  auto r = live("delay", {{"accountId", kShop}, {"confirmed", true}, {"orderId", "3000000001"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  // Searching backwards from position 0 tests for a prefix. The text behind it comes from the
  // store, so it is checked by what it contains.
  EXPECT_EQ((*r)["warning"].get<std::string>().rfind("操作记录未能保存：", 0), 0u) << (*r)["warning"];
  EXPECT_NE((*r)["warning"].get<std::string>().find("audit refused"), std::string::npos);
  // One request shows that the failed audit write did not cause the operation to be sent again.
  EXPECT_EQ(gw_.call_count(), 1u);

  // A read action reports the store failure.
  auto p = live("sync_profile", {{"accountId", kShop}});
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().find("audit refused"), std::string::npos);
}

TEST_F(LiveTest, QueryOrderStoresRecordWithConversation) {
  import_shop();
  put("sessions", "s1", {{"id", "s1"}, {"accountId", kShop}, {"buyerId", "777"}});
  // The stored key has spaces around it, to show which form of the id is used where. The request
  // carries the trimmed 5000000001, while the order is stored under the id exactly as the payload
  // gave it.
  put("orders", " 5000000001 ", {{"id", " 5000000001 "}, {"rentalNote", "本地备注"}, {"status", "旧"}});
  json data = J(R"({"trade":{"auctionTitle":"相机","orderStatusMsg":"等待卖家发货","sellerId":"2200"}})");
  gw_.push("order", FakeGateway::ok(data));
  auto r = live("query_order", {{"accountId", kShop}, {"orderId", " 5000000001 "}, {"sessionId", "s1"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(gw_.calls().back().data_text, R"({"fishAdCode":"440106","tid":"5000000001"})");
  EXPECT_EQ((*r)["id"], " 5000000001 ");
  // The gateway's longer wording for this state is stored in a short form.
  EXPECT_EQ((*r)["status"], "待发货");
  // The reply holds neither of these members. Both come from the conversation named in the
  // payload, whose buyer is 777.
  EXPECT_EQ((*r)["sessionId"], "s1");
  EXPECT_EQ((*r)["peerId"], "777");
  EXPECT_FALSE(r->contains("rentalNote")) << "the fresh record replaces the stored one";
  EXPECT_EQ(*find("orders", " 5000000001 "), *r);
  EXPECT_EQ(*find("sync_payloads", "order"), data);

  gw_.push("order", FakeGateway::ok(data));
  // An unknown conversation stores no order, even with a good reply ready. Unlike a refused seller
  // operation, the attempt still leaves a failed audit row.
  auto missing = live("query_order", {{"accountId", kShop}, {"orderId", "5000000002"}, {"sessionId", "nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "记录不存在");
  EXPECT_FALSE(find("orders", "5000000002").has_value());
  EXPECT_EQ(audit()[0]["action"], "查询订单");
  EXPECT_EQ(audit()[0]["status"], "failed");
}

TEST_F(LiveTest, RenameDuringSyncSurvives) {
  import_shop();
  Reply slow = FakeGateway::ok(json::object());
  slow.delay = std::chrono::milliseconds(600);
  gw_.push("profile", slow);
  // The sync gets a thread of its own, because live blocks until the delayed reply has come and
  // the rename has to happen before that.
  auto pending = std::async(std::launch::async, [&] { return live("sync_profile", {{"accountId", kShop}}); });
  // Polls in 6000 steps of 10 ms, a minute at most, until the gateway has the request. Renaming
  // earlier could fall before the sync has read the shop and would then prove nothing.
  for (int i = 0; i < 6000 && gw_.call_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The local rename does not take the operation lock.
  auto renamed = run(desk::handle_local_action(app_, state_, "account_rename", {{"accountId", kShop}, {"name", "新名字"}}));
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  json shop = *find("accounts", kShop);
  // A sync that wrote back the shop as it was before the request would restore the imported name
  // here.
  EXPECT_EQ(shop["name"], "新名字");
  EXPECT_EQ(shop["status"], "online");
}

TEST_F(LiveTest, DemoShopsNeverReachTheNetwork) {
  put("accounts", "demo-1", {{"id", "demo-1"}, {"accountId", "demo-1"}, {"mode", "demo"}}, "demo-1");
  // Page 0 is out of range, sync_unknown is no action and polish is not confirmed, yet all three
  // get the demo answer. The check for a demo shop therefore comes before those checks.
  for (const char* action : {"sync_items", "sync_unknown", "polish"}) {
    auto r = live(action, {{"accountId", "demo-1"}, {"page", 0}});
    ASSERT_TRUE(r.has_value()) << action << ": " << r.error();
    EXPECT_EQ(*r, json({{"count", 0}, {"demo", true}}));
  }
  EXPECT_EQ(gw_.call_count(), 0u);
  auto rows = audit();
  // The shop was put in directly and without an import, so the three rows are one for each call.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["action"], "演示同步");
  EXPECT_EQ(rows[0]["detail"], "演示数据已读取；未连接Pellow");

  // Sending is treated differently: it is refused for a demo shop, and the refusal adds no audit
  // row.
  auto send = live("send_text", {{"accountId", "demo-1"}});
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error(), "真实发送需要选择真实账号");
  EXPECT_EQ(audit().size(), 3u);
}

TEST_F(LiveTest, EveryRoadWaitsForTheOperationLockFirst) {
  auto release = hold_operation_lock();
  // Even a refusal that needs nothing from the store waits its turn.
  auto refused = std::async(std::launch::async, [&] { return live("sync_profile", json::object()); });
  // The timeout is the proof. A missing accountId needs no work, so without the lock the refusal
  // would be back well within 200 ms.
  EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The lock has to be let go before get(), or the action and the test would wait for each other.
  release->set_value();
  auto r = refused.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "accountId 不能为空且不能超过 100 字节");
}

TEST_F(LiveTest, EntryRefusals) {
  import_shop();
  struct Case {
    const char* action;
    json payload;
    const char* error;
  };
  // The imported shop has its cookies, so these refusals come from the payload or the action's
  // name and not from a missing login. An id of 101 bytes is one over the limit.
  const Case cases[] = {
      {"sync_profile", json::object(), "accountId 不能为空且不能超过 100 字节"},
      {"sync_profile", {{"accountId", std::string(101, 'a')}}, "accountId 不能为空且不能超过 100 字节"},
      {"sync_profile", {{"accountId", "live-404"}}, "记录不存在"},
      {"sync_unknown", {{"accountId", kShop}}, "未知操作"},
      {"sync_messages", {{"accountId", kShop}}, "sessionId 不能为空且不能超过 160 字节"},
      {"upload_image", {{"accountId", kShop}}, "sessionId 不能为空且不能超过 160 字节"},
      {"send_text", {{"accountId", kShop}}, "sessionId 不能为空且不能超过 160 字节"},
  };
  for (const auto& c : cases) {
    auto r = live(c.action, c.payload);
    ASSERT_FALSE(r.has_value()) << c.action;
    EXPECT_EQ(r.error(), c.error) << c.action;
  }
  EXPECT_EQ(gw_.call_count(), 0u);
}

TEST_F(LiveTest, MissingCookiesDependOnWorkspaceOwner) {
  // The shop is put in without an import, so it has no credentials row.
  put("accounts", "live-5", {{"id", "live-5"}, {"accountId", "live-5"}, {"mode", "live"}}, "live-5");
  auto r = live("sync_profile", {{"accountId", "live-5"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "未找到账号凭据，请重新登录");
  // Once workspace_identity holds a row, the same missing credentials are answered with a request
  // to log in again on this machine.
  exec("CREATE TABLE IF NOT EXISTS workspace_identity(id INTEGER PRIMARY KEY CHECK(id=1),owner TEXT NOT NULL);"
                   "INSERT INTO workspace_identity VALUES(1,'')");
  r = live("sync_profile", {{"accountId", "live-5"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "请在本机重新登录这个Pellow店铺");
  // Both refusals come before any request is sent, and neither leaves an audit row.
  EXPECT_EQ(gw_.call_count(), 0u);
  EXPECT_TRUE(audit().empty());
}

// ---- chat-side operations

TEST_F(LiveTest, SyncChatOrdersQueriesFoundIds) {
  import_shop();
  put("sessions", "s1", {{"id", "s1"}, {"accountId", kShop}, {"itemId", "i9"}, {"sessionType", 1}, {"buyerId", "777"}});
  // nine digits, ten digits, a letter, a number, a duplicate, a nested orderId, one inside an array element
  json head = J(R"({"a":{"orderId":"123456789"},"b":{"bizOrderId":"9000000000"},"c":{"orderId":"1000000000x"},
                    "d":{"tradeId":12345678901234},"e":{"orderId":"9000000000"},"f":{"orderId":{"orderId":"8000000000"}},
                    "g":{"list":[{"x":{"orderId":"10000000000"}}]}})");
  gw_.push("headinfo", FakeGateway::ok(head));
  // A handler answers the order queries, since how many are sent is what the test wants to find
  // out. It puts the requested id into the title.
  gw_.on("order", [](const fakes::GatewayCall& c) {
    return FakeGateway::ok({{"title", "订单" + c.data["tid"].get<std::string>()}, {"orderStatus", "22"}});
  });
  auto r = live("sync_chat_orders", {{"accountId", kShop}, {"sessionId", "s1"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Three ids are left: 9000000000 counted once, 12345678901234 taken from a number, and
  // 10000000000 found inside the list. The nine-digit id and the one with a letter are dropped,
  // and the object under orderId is not searched for a further id.
  EXPECT_EQ(*r, json({{"count", 3}, {"notice", ""}}));
  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].data_text, R"({"itemId":"i9","sessionId":"s1","sessionType":1})");
  // The queries follow the ids sorted as text, not by size or by place in the reply: "10000000000"
  // comes before "12345678901234", and "9000000000" is last.
  EXPECT_EQ(calls[1].data["tid"], "10000000000");
  EXPECT_EQ(calls[2].data["tid"], "12345678901234");
  EXPECT_EQ(calls[3].data["tid"], "9000000000");
  json order = *find("orders", "9000000000");
  // The orderStatus 22 from the handler is stored as this status text.
  EXPECT_EQ(order["status"], "交易成功");
  EXPECT_EQ(order["sessionId"], "s1");
  EXPECT_EQ(order["peerId"], "777");
  EXPECT_TRUE(audit().size() == 1u) << "chat-side operations write no audit row";
}

TEST_F(LiveTest, SyncChatOrdersLimitsAndEmptyReply) {
  import_shop();
  put("sessions", "s1", {{"id", "s1"}, {"accountId", kShop}, {"itemId", "i9"}});
  json ids = json::array();
  // The reply offers 25 ids, 2000000000 to 2000000024. The first 20 are queried, so the last one
  // asked for is 2000000019.
  for (int i = 0; i < 25; ++i) ids.push_back({{"orderId", std::to_string(2000000000LL + i)}});
  gw_.push("headinfo", FakeGateway::ok({{"list", ids}}));
  gw_.on("order", [](const fakes::GatewayCall&) { return FakeGateway::ok({{"title", "T"}}); });
  auto r = live("sync_chat_orders", {{"accountId", kShop}, {"sessionId", "s1"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["count"], 20);
  EXPECT_EQ(gw_.calls().back().data["tid"], "2000000019");
  EXPECT_EQ(gw_.calls()[0].data["sessionType"], nullptr);

  gw_.push("headinfo", FakeGateway::ok(json::object()));
  // A reply without order ids is a success with a count of zero. The notice tells the user that an
  // order number can be typed in.
  auto none = live("sync_chat_orders", {{"accountId", kShop}, {"sessionId", "s1"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, json({{"count", 0}, {"notice", "当前会话未返回订单号，可输入订单号查询"}}));
}

TEST_F(LiveTest, DeeplyNestedReplyIsRefusedWithoutCrashing) {
  import_shop();
  put("sessions", "s1", {{"id", "s1"}, {"accountId", kShop}, {"itemId", "i9"}});
  // The text is well-formed JSON with a success code, so the depth of 20000 arrays is the reason
  // for the refusal. Reading it must end in an ordinary error before recursion uses up the stack.
  std::string deep = R"({"ret":["SUCCESS::ok"],"data":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  gw_.push("headinfo", Reply::json(deep));
  auto r = live("sync_chat_orders", {{"accountId", kShop}, {"sessionId", "s1"}});
  ASSERT_FALSE(r.has_value()) << r->dump() << " calls=" << gw_.calls().size();
  EXPECT_EQ(r.error(), "Pellow响应格式异常，请到官方窗口检查登录状态");
}

TEST_F(LiveTest, ChatSideChecksBeforeNetwork) {
  import_shop();
  // The conversation has neither a buyerId nor an itemId, so each action that finds it stops at
  // the member it needs for its request.
  put("sessions", "s1", {{"id", "s1"}, {"accountId", kShop}});
  struct Case {
    const char* action;
    json payload;
    const char* error;
  };
  const Case cases[] = {
      {"sync_customer", {{"sessionId", "s1"}}, "buyerId 不能为空且不能超过 100 字节"},
      {"sync_chat_orders", {{"sessionId", "s1"}}, "itemId 不能为空且不能超过 100 字节"},
      {"sync_customer", {{"sessionId", "s2"}}, "记录不存在"},
      {"sync_customer", json::object(), "sessionId 不能为空且不能超过 160 字节"},
  };
  for (const auto& c : cases) {
    json payload = c.payload;
    payload["accountId"] = kShop;
    auto r = live(c.action, payload);
    ASSERT_FALSE(r.has_value()) << c.action;
    EXPECT_EQ(r.error(), c.error) << c.action;
  }
  EXPECT_EQ(gw_.call_count(), 0u);
}

TEST_F(LiveTest, StaffCustomerAndClearUnread) {
  import_shop();
  // Conversation s1 has unread messages, s0 has none but carries an extra member, and o1 belongs
  // to another shop. Clearing must reset the first, keep the note of the second and leave the
  // third alone.
  put("sessions", "s1", {{"id", "s1"}, {"accountId", kShop}, {"buyerId", "777"}, {"unread", 4}});
  put("sessions", "s0", {{"id", "s0"}, {"accountId", kShop}, {"unread", 0}, {"note", "x"}});
  put("sessions", "o1", {{"id", "o1"}, {"accountId", "live-9"}, {"unread", 2}}, "live-9");

  gw_.push("staff", FakeGateway::ok(json::object()));
  auto staff = live("sync_staff", {{"accountId", kShop}});
  ASSERT_TRUE(staff.has_value()) << staff.error();
  EXPECT_EQ(*staff, json::object());
  EXPECT_EQ(gw_.calls().back().data_text, R"({"openSearchLiveStatus":true})");
  // The caller gets the bare reply, while the stored record keeps it under data.
  EXPECT_EQ((*find("staff", kShop))["data"], json::object());

  gw_.push("customer", FakeGateway::ok({{"nick", "买家"}}));
  auto customer = live("sync_customer", {{"accountId", kShop}, {"sessionId", "s1"}});
  ASSERT_TRUE(customer.has_value()) << customer.error();
  EXPECT_EQ(gw_.calls().back().data_text, R"({"self":"false","userId":"777"})");
  // The profile is stored under the buyer's id and not under that of the conversation.
  json profile = *find("customerProfiles", "777");
  EXPECT_EQ(profile["data"]["nick"], "买家");
  EXPECT_EQ(profile["accountId"], kShop);

  auto cleared = live("clear_unread", {{"accountId", kShop}});
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(*cleared, json({{"ok", true}}));
  auto calls = gw_.calls();
  // Clearing takes two requests in this order, and the local counts may change only after they
  // have gone through.
  EXPECT_EQ(calls[calls.size() - 2].api, FakeGateway::api_of("clear_unread"));
  EXPECT_EQ(calls.back().api, FakeGateway::api_of("clear_system_unread"));
  EXPECT_EQ((*find("sessions", "s1"))["unread"], 0);
  EXPECT_EQ((*find("sessions", "s0"))["note"], "x");
  EXPECT_EQ((*find("sessions", "o1", "live-9"))["unread"], 2);

  // A failed first call changes nothing locally and skips the second.
  put("sessions", "s1", {{"id", "s1"}, {"accountId", kShop}, {"unread", 4}});
  gw_.push("clear_unread", FakeGateway::ret({"FAIL_BIZ::x"}));
  std::size_t before = gw_.call_count();
  auto failed = live("clear_unread", {{"accountId", kShop}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(gw_.call_count(), before + 1);
  EXPECT_EQ((*find("sessions", "s1"))["unread"], 4);
}

TEST_F(LiveTest, ChatSideKeepsRenewedCookiesAndReportsASaveFailure) {
  import_shop();
  gw_.push("staff", FakeGateway::ok({{"n", 1}}, {{"Set-Cookie", "x5sec=abc; Path=/"}}));
  auto staff = live("sync_staff", {{"accountId", kShop}});
  ASSERT_TRUE(staff.has_value()) << staff.error();
  EXPECT_EQ(stored_cookies().at("x5sec"), "abc");

  gw_.push("staff", FakeGateway::ok({{"n", 2}}, {{"Set-Cookie", "unb=3300; Path=/"}}));
  // The staff reply itself is good, but its cookie map names another user. For a chat-side
  // operation the failed save becomes the answer, whereas a seller operation would succeed with a
  // warning.
  auto mismatch = live("sync_staff", {{"accountId", kShop}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "登录凭据与账号不匹配");
  EXPECT_EQ(stored_cookies().at("unb"), "2200");
  EXPECT_EQ(audit().size(), 1u) << "only the import's row";
}

// ---- shop import and stored logins

TEST_F(LiveTest, ImportStoresProtectedCookiesAndRecord) {
  auto r = import_text("unb=2200; cookie2=jar1; _m_h5_tk=tok1_1", "  店铺一号  ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, *find("accounts", kShop));
  EXPECT_EQ((*r)["name"], "店铺一号");
  EXPECT_EQ((*r)["status"], "unverified");
  EXPECT_EQ((*r)["mode"], "live");
  std::string text = stored_cookie_text();
  ASSERT_FALSE(text.empty());
  // The column may neither begin with a brace nor contain the token, so the cookies cannot be read
  // from it directly. Loading them must still give back the same map.
  EXPECT_NE(text.front(), '{');
  EXPECT_EQ(text.find("tok1"), std::string::npos);
  EXPECT_EQ(stored_cookies(), (AccountCookies{{"_m_h5_tk", "tok1_1"}, {"cookie2", "jar1"}, {"unb", "2200"}}));
  EXPECT_EQ(audit()[0]["action"], "添加账号");
  EXPECT_EQ(audit()[0]["detail"], "登录凭据已保存到本机，等待验证");

  // Importing again replaces the record whole and keeps one credentials row.
  put("accounts", kShop, [&] {
    json shop = *find("accounts", kShop);
    shop["sessionPage"] = {{"hasMore", true}};
    shop["status"] = "online";
    return shop;
  }());
  // This import sends no name, and the earlier one is not kept. A default built from the unb
  // cookie takes its place.
  ASSERT_TRUE(import_text("unb=2200; cookie2=jar2; _m_h5_tk=tok2_1").has_value());
  json shop = *find("accounts", kShop);
  EXPECT_FALSE(shop.contains("sessionPage"));
  EXPECT_EQ(shop["status"], "unverified");
  EXPECT_EQ(shop["name"], "Pellow账号 · 2200");
  EXPECT_EQ(count("SELECT count(*) FROM credentials"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit"), 2);
  EXPECT_EQ(stored_cookies().at("cookie2"), "jar2");
}

TEST_F(LiveTest, ImportNamesAndErrors) {
  struct Case {
    std::string cookies;
    std::string name;
    std::string expected;  // the name, or the error
    bool ok;
  };
  // A space, 61 characters and a space. Trimming comes first and the cut to 60 after it; the other
  // order would count the leading space and leave 59 characters.
  const std::string sixty_one = std::string(" ") + [] {
    std::string s;
    for (int i = 0; i < 61; ++i) s += "店";
    return s;
  }() + " ";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "店";
  // The default name ends in the last four digits of unb: 98765 gives 8765, and 123 is short
  // enough to appear whole. In the last case, Secure has no equals sign and fails the parse.
  const Case cases[] = {
      {"unb=123; cookie2=c; _m_h5_tk=t", "   ", "Pellow账号 · 123", true},
      {"unb=98765; cookie2=c; _m_h5_tk=t", "", "Pellow账号 · 8765", true},
      {"unb=55; cookie2=c; _m_h5_tk=t", sixty_one, sixty, true},
      {"unb=55; cookie2=c", "x", "缺少 unb、cookie2 或 _m_h5_tk，请完成官方网页登录", false},
      {"   ", "x", "cookies 不能为空且不能超过 64000 字节", false},
      {"unb=55; Secure", "x", "Cookie 格式错误", false},
  };
  for (const auto& c : cases) {
    auto r = import_text(c.cookies, c.name);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.cookies << ": " << r.error();
      EXPECT_EQ((*r)["name"], c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.cookies;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(LiveTest, PlainJsonCredentialsRowStillWorks) {
  put("accounts", kShop, {{"id", kShop}, {"accountId", kShop}, {"mode", "live"}, {"name", "手写"}});
  // The row is written by SQL as plain JSON, with none of the protection that an import applies.
  exec(R"(INSERT INTO credentials VALUES('live-2200','{"_m_h5_tk":"tok9_1","cookie2":"jar9","unb":"2200"}'))");
  auto r = live("sync_profile", {{"accountId", kShop}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The token is the part of _m_h5_tk before the underscore, so tok9_1 gives tok9.
  EXPECT_EQ(gw_.calls()[0].token, "tok9");
  EXPECT_NE(stored_cookie_text().front(), '{');  // saved back protected
}

TEST_F(LiveTest, SaveChecksShopAndStoredMapIsValidated) {
  import_shop();
  // The shop live-22001 begins like live-2200, so refusing unb 2200 shows that the whole id is
  // compared.
  auto mismatch = desk::save_account_cookies(state_, "live-22001",
                                             {{"_m_h5_tk", "t"}, {"cookie2", "c"}, {"unb", "2200"}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "登录凭据与账号不匹配");
  // The numbers agree here, but a shop whose id does not begin with live- cannot take cookies.
  auto demo = desk::save_account_cookies(state_, "demo-1", {{"_m_h5_tk", "t"}, {"cookie2", "c"}, {"unb", "1"}});
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error(), "登录凭据与账号不匹配");
  // A doubled live- prefix is accepted, since 2200 is what is left behind it.
  EXPECT_TRUE(desk::save_account_cookies(state_, "live-live-2200",
                                         {{"_m_h5_tk", "t"}, {"cookie2", "c"}, {"unb", "2200"}})
                  .has_value());

  // An unb with a letter in it is answered in the same way as a missing one.
  exec(R"(UPDATE credentials SET cookies='{"_m_h5_tk":"t","cookie2":"c","unb":"22a0"}' WHERE account='live-2200')");
  auto loaded = desk::load_account_cookies(state_, kShop);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "缺少 unb、cookie2 或 _m_h5_tk，请完成官方网页登录");
  // A number where a string belongs counts as a damaged format and gets a different message,
  // although its digits are right.
  exec(R"(UPDATE credentials SET cookies='{"_m_h5_tk":"t","cookie2":"c","unb":2200}' WHERE account='live-2200')");
  loaded = desk::load_account_cookies(state_, kShop);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "本地登录凭据格式异常，请重新登录");
}

TEST_F(LiveTest, ImportWaitsForTheOperationLock) {
  // The two imports differ in their token, old_1 and new_1, so the stored cookie tells which of
  // them wrote last.
  import_shop("old_1");
  // A live action in flight holds the lock.
  auto release = hold_operation_lock();
  auto import = std::async(std::launch::async, [&] { return import_text("unb=2200; cookie2=jar1; _m_h5_tk=new_1"); });
  EXPECT_EQ(import.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The store can still be read while the import waits, and it holds the old token: nothing is
  // written before the operation lock is gained.
  EXPECT_EQ(stored_cookies().at("_m_h5_tk"), "old_1");
  release->set_value();
  auto r = import.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(stored_cookies().at("_m_h5_tk"), "new_1");
}

}  // namespace
