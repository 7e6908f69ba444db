// The seller login end to end: the harness's real start-up and dispatcher, a
// signed-in app account, scripted cookie polls of the login window and the
// loopback gateway that verifies the saved shop.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/store.hpp"
#include "fakes/gateway.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"

using namespace tandrel;
using fakes::FakeGateway;
using fakes::Reply;
using tandrel::testing::CallResult;
using tandrel::testing::Harness;
using tandrel::testing::TempDir;

namespace {

const std::string kSeeded = "live-2200";  // a shop that is there before the login
const std::string kNew = "live-2300";     // the shop the login adds

// The harness inherits this, so both processes use one protection key.
const bool kKeyDirSet = [] {
  static TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  return true;
}();

// The three login cookies as the web view holds them after a login.
json jar(const std::string& unb, const std::string& cookie2, const std::string& tk) {
  return json::array({{{"name", "unb"}, {"value", unb}, {"domain", ".pellow.example"}},
                      {{"name", "cookie2"}, {"value", cookie2}, {"domain", ".h5api.m.pellow.example"}, {"httpOnly", true}},
                      {{"name", "_m_h5_tk"}, {"value", tk}, {"domain", "h5api.m.pellow.example"}}});
}
const json kA = jar("2300", "c2-a", "tk_1");

class LoginHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = tandrel::testing::signed_in_data_dir(dir_.path());
    db_path_ = data + "/assistant.sqlite3";
    {
      auto db = open_store(db_path_);
      ASSERT_TRUE(db);
      ASSERT_TRUE(put_record(*db, "accounts", kSeeded, kSeeded,
                             {{"id", kSeeded}, {"accountId", kSeeded}, {"mode", "live"}, {"name", "老店"},
                              {"status", "online"}}));
      ASSERT_TRUE(store_credentials(*db, kSeeded,
                                    {{"_m_h5_tk", "tok1_1"}, {"_tb_token_", "tb"}, {"cookie2", "jar1"}, {"unb", "2200"}}));
      ASSERT_TRUE(put_record(*db, "accounts", "demo-1", "demo-1",
                             {{"id", "demo-1"}, {"accountId", "demo-1"}, {"mode", "demo"}, {"name", "演示"}}));
    }
    Harness::Options options;
    options.data_dir = data;
    options.settings = gw_.harness_settings();
    options.settings["loginPollMs"] = 20;
    h_ = std::make_unique<Harness>(options);
    ASSERT_TRUE(h_->ready()) << h_->setup_error().value_or("");
  }

  // Scripts the login window's next cookie reads; answers the control's answer line.
  json script(json polls) {
    auto ack = h_->control({{"control", "cookies"}, {"window", "login"}, {"cookies", json::array()}, {"polls", polls}});
    EXPECT_TRUE(ack && (*ack)["ok"] == true) << (ack ? ack->dump() : "no answer");
    return ack.value_or(json());
  }
  std::optional<json> wait_phase(const std::string& phase, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto line = h_->wait_line(
        [&](const json& l) { return l.value("event", "") == "login-status" && l["payload"]["phase"] == phase; },
        timeout);
    if (!line) return std::nullopt;
    return (*line)["payload"];
  }
  std::vector<json> statuses() {
    std::vector<json> out;
    for (const auto& e : h_->events("login-status")) out.push_back(e["payload"]);
    return out;
  }
  CallResult begin(const std::string& name = "") {
    auto r = h_->call("login_begin", {{"name", name}});
    EXPECT_TRUE(r.ok) << r;
    return r;
  }

  json record(std::string_view kind, std::string_view shop) {
    auto db = open_store(db_path_);
    auto r = find_record(*db, kind, shop, shop);
    return (r && *r) ? **r : json();
  }
  std::optional<AccountCookies> credentials(std::string_view shop) {
    auto db = open_store(db_path_);
    auto r = load_credentials(*db, shop);
    return r ? *r : std::nullopt;
  }
  std::string stored_text(std::string_view shop) {
    auto db = open_store(db_path_);
    auto st = db->prepare("SELECT cookies FROM credentials WHERE account=?1");
    st->bind(1, shop);
    auto row = st->step();
    return (row && *row) ? st->column_text(0) : std::string();
  }
  void exec(const std::string& sql) {
    auto db = open_store(db_path_);
    ASSERT_TRUE(db->exec(sql));
  }

  FakeGateway gw_;
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<Harness> h_;
};

TEST_F(LoginHarness, TwoEqualReadingsSaveVerifyAndCloseTheWindow) {
  auto r = begin("二号店");
  EXPECT_EQ(r.value["phase"], "waiting");
  EXPECT_EQ(r.value["message"], "正在等待扫码登录，每秒自动检测…");
  EXPECT_EQ(r.value["revision"], 1);
  EXPECT_TRUE(r.value["accountId"].is_null());
  const std::string attempt = r.value["attempt"];
  EXPECT_EQ(attempt.size(), 36u);

  auto open = h_->wait_shell("open", "login");
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["url"], "https://www.pellow.example/im");
  EXPECT_EQ((*open)["title"], "登录Pellow · 扫码后自动识别，无需返回点击");
  EXPECT_EQ((*open)["width"], 1120);
  EXPECT_EQ((*open)["height"], 800);
  EXPECT_EQ((*open)["ephemeral"], true);
  EXPECT_EQ((*open)["bridge"], false);

  script({kA, kA});
  auto done = wait_phase("complete");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["message"], "登录成功，账号已自动添加");
  EXPECT_EQ((*done)["accountId"], kNew);
  EXPECT_EQ((*done)["attempt"], attempt);

  // saving, verifying, complete: once each and in that order, after the waiting messages.
  std::vector<std::string> after_waiting;
  std::set<std::uint64_t> revisions;
  for (const auto& s : statuses()) {
    revisions.insert(s["revision"].get<std::uint64_t>());
    if (s["phase"] != "waiting") after_waiting.push_back(s["phase"]);
    if (s["phase"] == "verifying") {
      EXPECT_EQ(s["accountId"], kNew);
      EXPECT_EQ(s["message"], "账号凭据已保存，正在自动校验登录…");
    }
    if (s["phase"] == "saving") EXPECT_EQ(s["message"], "正在保存本机登录态并验证账号");
  }
  EXPECT_EQ(after_waiting, (std::vector<std::string>{"saving", "verifying", "complete"}));
  // The begin itself sent nothing; every later change sent exactly one event.
  EXPECT_EQ(*revisions.begin(), 2u);
  EXPECT_EQ(*revisions.rbegin() - *revisions.begin() + 1, revisions.size());

  EXPECT_TRUE(h_->wait_shell("close-request", "login"));
  EXPECT_TRUE(h_->wait_shell("focus", "main"));
  json shop = record("accounts", kNew);
  EXPECT_EQ(shop["status"], "online");
  EXPECT_EQ(shop["name"], "二号店");
  EXPECT_EQ(credentials(kNew), (AccountCookies{{"_m_h5_tk", "tk_1"}, {"cookie2", "c2-a"}, {"unb", "2300"}}));
  EXPECT_EQ(stored_text(kNew).rfind("v1:", 0), 0u);  // protected, never plain JSON
  auto status = h_->call("login_status", json::object());
  EXPECT_EQ(status.value["phase"], "complete");
  EXPECT_EQ(status.value["revision"], *revisions.rbegin());
}

TEST_F(LoginHarness, OnlyConsecutiveEqualValidReadingsSave) {
  begin();
  // B differs in cookie2, a failed read restarts the count, C renews _m_h5_tk:
  // the first two equal valid readings in a row are the last two.
  const json polls = {kA, jar("2300", "c2-b", "tk_1"), kA, nullptr, kA, jar("2300", "c2-a", "tk_2"),
                      jar("2300", "c2-a", "tk_2")};
  json ack = script(polls);
  ASSERT_TRUE(wait_phase("saving"));
  ASSERT_TRUE(wait_phase("complete"));

  // Reads after the script's answer, up to the save, in output order.
  int reads = 0;
  bool counting = false;
  std::vector<std::string> messages;
  for (const auto& l : h_->lines()) {
    if (l.value("control", "") == "cookies" && l.value("id", json()) == ack["id"]) counting = true;
    if (counting && l.value("shell", "") == "read-cookies") ++reads;
    if (l.value("event", "") == "login-status") {
      if (l["payload"]["phase"] == "saving") break;
      messages.push_back(l["payload"]["message"]);
    }
  }
  EXPECT_EQ(reads, 7);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "暂时无法读取登录窗口，正在自动重试…"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "已检测到登录凭据，正在确认状态…"), messages.end());
  EXPECT_EQ(credentials(kNew)->at("_m_h5_tk"), "tk_2");
}

TEST_F(LoginHarness, RefusedVerificationKeepsShopAndWindow) {
  gw_.push("profile", FakeGateway::ret({"FAIL_SYS_TOKEN_EXOIRED::令牌过期"}));
  begin();
  script({kA, kA});
  auto done = wait_phase("complete");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["message"], "账号已保存，但接口校验未通过：AUTH: 登录已过期，请重新登录账号。登录窗口已保留。");
  EXPECT_EQ((*done)["accountId"], kNew);
  EXPECT_EQ(record("accounts", kNew)["status"], "expired");
  EXPECT_TRUE(credentials(kNew));
  // The window is still there (its filter answers), nothing closed it and "main" kept its place.
  auto nav = h_->control({{"control", "navigate"}, {"window", "login"}, {"url", "https://www.pellow.example/im"}});
  EXPECT_EQ((*nav)["allowed"], true);
  EXPECT_TRUE(h_->shell_ops("close-request").empty());
  EXPECT_TRUE(h_->shell_ops("focus").empty());
}

TEST_F(LoginHarness, ClosedWindowCancelsAndTheNextBeginStartsOver) {
  auto first = begin();
  ASSERT_TRUE(h_->wait_shell("open", "login"));
  h_->control({{"control", "close"}, {"window", "login"}});
  auto cancelled = wait_phase("cancelled");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["message"], "登录窗口已关闭，自动检测已停止");
  EXPECT_EQ((*cancelled)["attempt"], first.value["attempt"]);

  auto second = begin();
  EXPECT_NE(second.value["attempt"], first.value["attempt"]);
  EXPECT_EQ(second.value["phase"], "waiting");
  EXPECT_EQ(second.value["revision"], (*cancelled)["revision"].get<int>() + 1);
  EXPECT_EQ(h_->shell_ops("open").size(), 2u);
}

TEST_F(LoginHarness, WaitingLimitEndsInTimeoutAndABeginReusesTheWindow) {
  auto first = begin();
  ASSERT_TRUE(h_->wait_shell("open", "login"));
  h_->control({{"control", "clock"}, {"offsetMs", 600'001}});
  auto timeout = wait_phase("timeout");
  h_->control({{"control", "clock"}, {"offsetMs", 0}});
  ASSERT_TRUE(timeout);
  EXPECT_EQ((*timeout)["message"], "等待登录已超过 10 分钟，检测已暂停；点击登录按钮可继续");

  auto again = begin();
  EXPECT_NE(again.value["attempt"], first.value["attempt"]);
  EXPECT_EQ(again.value["phase"], "waiting");
  EXPECT_EQ(h_->shell_ops("open").size(), 1u);
  EXPECT_EQ(h_->shell_ops("focus").size(), 1u);
  // The new attempt has its own monitor: it saves.
  script({kA, kA});
  auto done = wait_phase("complete");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["attempt"], again.value["attempt"]);
}

TEST_F(LoginHarness, BeginWhileWaitingAnswersTheSameAttemptAndFocuses) {
  auto first = begin("甲");
  auto second = begin("乙");
  EXPECT_EQ(second.value["attempt"], first.value["attempt"]);
  EXPECT_EQ(second.value["phase"], "waiting");
  EXPECT_EQ(h_->shell_ops("open").size(), 1u);
  auto focus = h_->shell_ops("focus");
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0]["label"], "login");
  // The attempt keeps the note it began with.
  script({kA, kA});
  ASSERT_TRUE(wait_phase("complete"));
  EXPECT_EQ(record("accounts", kNew)["name"], "甲");
}

TEST_F(LoginHarness, LoginWindowShowsOnlyLoginDomainsAndOpensNoWindows) {
  begin();
  ASSERT_TRUE(h_->wait_shell("open", "login"));
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://passport.pellow.example/login", true}, {"https://cashier.pellowpay.example/", true},
      {"http://www.pellow.example/im", false},         {"https://evilweb.example/", false},
      {"https://web.example.evil.test/", false},       {"about:blank", false},
  };
  for (const auto& c : cases) {
    auto nav = h_->control({{"control", "navigate"}, {"window", "login"}, {"url", c.url}});
    EXPECT_EQ((*nav)["allowed"], c.allowed) << c.url;
  }
  auto popup = h_->control({{"control", "new-window"}, {"window", "login"}, {"url", "https://www.pellow.example/"}});
  EXPECT_EQ((*popup)["allowed"], false);
}

TEST_F(LoginHarness, LiveActionHoldingTheLockDelaysTheSave) {
  Reply slow = FakeGateway::ok(json::object());
  slow.delay = std::chrono::milliseconds(1500);
  gw_.push("profile", slow);
  long held = h_->send_call("sync_profile", {{"accountId", kSeeded}});
  for (int i = 0; i < 6000 && gw_.call_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gw_.call_count(), 1u);
  const auto held_at_gateway = std::chrono::steady_clock::now();

  begin();
  script({kA, kA});
  ASSERT_TRUE(wait_phase("saving"));
  // The save waits for the live action's lock: it can go on to verify only once
  // the held gateway reply (1.5 s) has come. The reply line and the event line
  // reach the output from two threads, so their order says nothing.
  ASSERT_TRUE(wait_phase("verifying"));
  EXPECT_GE(std::chrono::steady_clock::now() - held_at_gateway, std::chrono::milliseconds(1400));
  auto done = wait_phase("complete");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["message"], "登录成功，账号已自动添加");
  EXPECT_TRUE(h_->wait_reply(held).ok);
  EXPECT_EQ(record("accounts", kNew)["status"], "online");
}

TEST_F(LoginHarness, OfficialWindowRefusesDemoMissingAndCookielessShops) {
  auto r = h_->call("official_open", {{"accountId", "demo-1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "演示账号没有真实Pellow登录状态，请先添加账号");
  auto missing = h_->call("official_open", {{"accountId", "live-404"}});
  EXPECT_EQ(missing.error, "记录不存在");
  auto blank = h_->call("official_open", {{"accountId", "  "}});
  EXPECT_EQ(blank.error, "accountId 不能为空且不能超过 100 字节");
  exec("DELETE FROM credentials WHERE account='" + kSeeded + "'");
  auto no_login = h_->call("official_open", {{"accountId", kSeeded}});
  EXPECT_EQ(no_login.error, "请在本机重新登录这个Pellow店铺");  // a signed-in user's workspace
  EXPECT_TRUE(h_->shell_ops("open").empty());
  EXPECT_TRUE(h_->shell_ops("set-cookie").empty());
}

TEST_F(LoginHarness, OfficialWindowOpensSignedInAndASecondCallFocuses) {
  auto r = h_->call("official_open", {{"accountId", " " + kSeeded + " "}});
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(r.value, json({{"ok", true}}));
  const std::string label = "official-" + kSeeded;

  // Opened blank, cookies set in name order, then sent to the chat page.
  std::vector<json> ops;
  for (const auto& l : h_->shell_ops())
    if (l.value("label", "") == label) ops.push_back(l);
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0]["shell"], "open");
  EXPECT_EQ(ops[0]["url"], "about:blank");
  EXPECT_EQ(ops[0]["title"], "老店 · Pellow官方窗口");
  EXPECT_EQ(ops[0]["width"], 1180);
  EXPECT_EQ(ops[0]["height"], 850);
  EXPECT_EQ(ops[0]["ephemeral"], true);
  EXPECT_EQ(ops[0]["bridge"], false);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"_m_h5_tk", false}, {"_tb_token_", true}, {"cookie2", true}, {"unb", false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& c = ops[i + 1];
    EXPECT_EQ(c["shell"], "set-cookie");
    EXPECT_EQ(c["name"], expected[i].first);
    EXPECT_EQ(c["httpOnly"], expected[i].second) << expected[i].first;
    EXPECT_EQ(c["domain"], ".pellow.example");
    EXPECT_EQ(c["path"], "/");
  }
  EXPECT_EQ(ops[2]["value"], "tb");
  EXPECT_EQ(ops[5]["shell"], "navigate");
  EXPECT_EQ(ops[5]["url"], "https://www.pellow.example/im");
  // No page of ours: no workspace change follows.
  EXPECT_TRUE(h_->events("workspace-changed").empty());

  h_->clear_lines();
  auto again = h_->call("official_open", {{"accountId", kSeeded}});
  ASSERT_TRUE(again.ok) << again;
  auto ops2 = h_->shell_ops();
  ASSERT_EQ(ops2.size(), 1u);
  EXPECT_EQ(ops2[0]["shell"], "focus");
  EXPECT_EQ(ops2[0]["label"], label);

  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"about:blank", true},
      {"https://www.pellow.example/im", true},
      {"https://passport.pellowmall.example/", true},
      {"http://www.pellow.example/im", false},
      {"https://evilweb.example/", false},
      {"about:blank#x", false},
  };
  for (const auto& c : cases) {
    auto nav = h_->control({{"control", "navigate"}, {"window", label}, {"url", c.url}});
    EXPECT_EQ((*nav)["allowed"], c.allowed) << c.url;
  }
  auto popup = h_->control({{"control", "new-window"}, {"window", label}, {"url", "https://www.pellow.example/"}});
  EXPECT_EQ((*popup)["allowed"], false);

  // Removing the shop asks its window to close before the data goes.
  h_->clear_lines();
  auto removed = h_->call("account_remove", {{"accountId", kSeeded}});
  ASSERT_TRUE(removed.ok) << removed;
  auto closes = h_->shell_ops("close-request");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["label"], label);
  EXPECT_TRUE(record("accounts", kSeeded).is_null());
}

}  // namespace
