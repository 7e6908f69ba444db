// The seller-login status, the poll's cookie choice and waiting messages, and
// the login window's host test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "market/login.hpp"
#include "desk/login_monitor.hpp"
#include "market/login_window.hpp"
#include "support/dispatch_env.hpp"
#include "support/hung_wait.hpp"

using namespace tandrel;
using namespace tandrel::login;
using tandrel::testing::DispatchEnv;

namespace {

const std::vector<std::string> kHosts = {"h5api.m.pellow.example", "pellow.example", "www.pellow.example"};
constexpr std::int64_t kNow = 1'700'000'000'500;  // ms; the current second is 1700000000

Cookie cookie(std::string name, std::string value, std::string domain) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  return c;
}

}  // namespace

TEST(LoginStatus, StartsIdleAndReadsAsTheActionsAnswer) {
  DispatchEnv env;
  auto r = env.call("login_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"attempt":"","phase":"idle","message":"扫码后自动识别并保存账号",
                                "accountId":null,"revision":0})"));
}

TEST(LoginStatus, BeginAttemptSendsNoEventAndUpdatesFollowTheRules) {
  DispatchEnv env;
  auto& monitor = env.app().state<Monitor>();
  auto attempt = begin_login_attempt(monitor);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->size(), 36u);
  auto s = login_snapshot(monitor);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, "waiting");
  EXPECT_EQ(s->message, "正在等待扫码登录，每秒自动检测…");
  EXPECT_EQ(s->revision, 1u);
  EXPECT_TRUE(is_login_waiting(monitor, *attempt));
  EXPECT_TRUE(DispatchEnv::events(env.take_lines(), "login-status").empty());

  struct Step {
    const char* label;
    std::string attempt;
    std::string_view phase;
    std::string message;
    std::optional<std::string> account;
    bool changed;
  };
  const Step steps[] = {
      {"another attempt", "not-the-attempt", kSaving, "x", std::nullopt, false},
      {"same phase, new message", *attempt, kWaiting, "已检测到登录凭据，正在确认状态…", std::nullopt, true},
      {"nothing new", *attempt, kWaiting, "已检测到登录凭据，正在确认状态…", std::nullopt, false},
      {"an account id alone is a change", *attempt, kWaiting, "已检测到登录凭据，正在确认状态…", "live-1", true},
      {"terminal", *attempt, kComplete, "登录成功，账号已自动添加", "live-1", true},
      {"after a terminal phase", *attempt, kWaiting, "x", std::nullopt, false},
  };
  std::uint64_t revision = 1;
  for (const auto& step : steps) {
    EXPECT_EQ(emit_login_status(env.app(), step.attempt, step.phase, step.message, step.account), step.changed)
        << step.label;
    if (step.changed) ++revision;
    auto events = DispatchEnv::events(env.take_lines(), "login-status");
    ASSERT_EQ(events.size(), step.changed ? 1u : 0u) << step.label;
    EXPECT_EQ(login_snapshot(monitor)->revision, revision) << step.label;
    if (!step.changed) continue;
    EXPECT_EQ(events[0]["window"], "main");
    EXPECT_EQ(events[0]["payload"]["revision"], revision);
    EXPECT_EQ(events[0]["payload"]["attempt"], *attempt);
  }
  EXPECT_FALSE(is_login_waiting(monitor, *attempt));
}

TEST(LoginStatus, EventPayloadKeepsItsMemberOrder) {
  DispatchEnv env;
  auto attempt = begin_login_attempt(env.app().state<Monitor>());
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(emit_login_status(env.app(), *attempt, kVerifying, "账号凭据已保存，正在自动校验登录…", "live-7"));
  auto events = DispatchEnv::events(env.take_lines(), "login-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payloadText"],
            "{\"attempt\":\"" + *attempt +
                "\",\"phase\":\"verifying\",\"message\":\"账号凭据已保存，正在自动校验登录…\",\"accountId\":\"live-7\","
                "\"revision\":2}");

  // An absent account id is written as null, in its place.
  LoginStatus s = initial_login_status();
  EXPECT_EQ(login_status_event_text(s),
            R"({"attempt":"","phase":"idle","message":"扫码后自动识别并保存账号","accountId":null,"revision":0})");
}

TEST(LoginCookies, HostRankExpiryAndEmptyValues) {
  struct Case {
    const char* label;
    std::vector<Cookie> cookies;
    AccountCookies expected;
  };
  auto expiring = [](Cookie c, std::optional<std::int64_t> expires, std::optional<std::int64_t> max_age) {
    c.expires = expires;
    c.max_age = max_age;
    return c;
  };
  const Case cases[] = {
      {"gateway host beats the web origin's host, whatever the order",
       {cookie("cookie2", "origin", "www.pellow.example"), cookie("cookie2", "gateway", ".h5api.m.pellow.example")},
       {{"cookie2", "gateway"}}},
      {"a better rank later replaces, a worse one does not",
       {cookie("a", "web", "pellow.example"), cookie("a", "origin", "www.pellow.example"),
        cookie("a", "gw", "h5api.m.pellow.example")},
       {{"a", "gw"}}},
      {"same host twice: the first wins",
       {cookie("a", "first", "pellow.example"), cookie("a", "second", ".pellow.example")},
       {{"a", "first"}}},
      {"leading dots and upper case count for the host",
       {cookie("a", "1", "..PELLOW.Example")},
       {{"a", "1"}}},
      {"subdomains and other sites are not taken",
       {cookie("a", "1", "login.pellow.example"), cookie("b", "2", "evil.example"), cookie("c", "3", "")},
       {}},
      {"empty values are skipped, so a worse host's value stays",
       {cookie("a", "kept", "www.pellow.example"), cookie("a", "", "h5api.m.pellow.example")},
       {{"a", "kept"}}},
      {"expired, expiring this second and non-positive max-age are skipped",
       {expiring(cookie("past", "1", "pellow.example"), 1'699'999'999, std::nullopt),
        expiring(cookie("now", "1", "pellow.example"), 1'700'000'000, std::nullopt),
        expiring(cookie("zero", "1", "pellow.example"), std::nullopt, 0),
        expiring(cookie("later", "1", "pellow.example"), 1'700'000'001, 60),
        cookie("session", "1", "pellow.example")},
       {{"later", "1"}, {"session", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_login_cookies(c.cookies, kHosts, kNow), c.expected) << c.label;
}

TEST(LoginCookies, WaitingMessagesInTheirOrder) {
  const std::string scan = "等待扫码并在手机上确认登录，每秒自动检测…";
  const std::string token = "已检测到账号，等待Pellow网页初始化接口令牌…";
  const std::string checking = "已检测到登录凭据，正在确认状态…";
  struct Case {
    AccountCookies cookies;
    std::string message;
  };
  const Case cases[] = {
      {{}, scan},
      {{{"unb", "22a"}, {"cookie2", "c"}, {"_m_h5_tk", "t"}}, scan},  // unb not all digits
      {{{"unb", "22"}, {"_m_h5_tk", "t"}}, scan},                     // no cookie2
      {{{"unb", "22"}, {"cookie2", "c"}}, token},
      {{{"unb", "22"}, {"cookie2", "c"}, {"_m_h5_tk", "t"}}, checking},
      // Only the message: a map validation refuses still reads as found.
      {{{"unb", "22"}, {"cookie2", "c"}, {"_m_h5_tk", "t"}, {"bad name", "x"}}, checking},
  };
  for (const auto& c : cases) EXPECT_EQ(waiting_message(c.cookies), c.message) << json(c.cookies).dump();
}

TEST(LoginNavigation, HttpsOnTheLoginDomainsOnly) {
  const std::vector<std::string> domains = {"pellow.example", "pellowmall.example", "pellowpay.example"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://pellow.example/", true},
      {"https://www.pellow.example/im?x=1#y", true},
      {"https://a.b.pellowpay.example:8443/pay", true},
      {"https://user:pw@WWW.Pellow.Example/", true},
      {"http://www.pellow.example/", false},
      {"HTTPS://www.pellow.example/", true},  // a scheme has no case
      {"https+x://www.pellow.example/", false},
      {"wss://www.pellow.example/", false},
      {"https://evilweb.example/", false},
      {"https://evilpellow.example/", false},
      {"https://web.example.evil.test/", false},
      {"https://pellow.example.evil.test/", false},
      {"https:///im", false},
      {"https://www.pellow.example:x.evil.test/", false},  // empty port, then a path without "/"
      {"https://evil.test%2f.pellow.example/", false},     // a host no browser loads
      {"https://www.pellow%2Eexample/im", true},           // the browser decodes the dot
      {"about:blank", false},
      {"not a url", false},
      // Addresses as the browser serialises them keep these unescaped.
      {"https://www.pellow.example/qr?x=a|b", true},
      {"https://www.pellow.example/qr?cb=[1]", true},
      {"https://www.pellow.example/qr?p={a}", true},
      {"https://www.pellow.example/im#/a|b", true},
      {"https://www.pellow.example/qr?x=5%zz", true},
      {"https://evil.example/qr?x=a|b&h=www.pellow.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_login_navigation(domains, c.url), c.allowed) << c.url;
}

namespace {

Settings fast_polls() {
  Settings s;
  s.login_poll_ms = 10;
  return s;
}

std::vector<Cookie> login_jar() {
  return {cookie("unb", "2300", ".pellow.example"), cookie("cookie2", "c2", "h5api.m.pellow.example"),
          cookie("_m_h5_tk", "tk_1", "h5api.m.pellow.example")};
}

template <class F>
bool eventually(F pred) {
  const auto until = std::chrono::steady_clock::now() + tandrel::testing::kHungWait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace

// The wait is measured on the monotonic clock: a change of the system time
// neither ends it nor keeps the test clock from ending it.
TEST(LoginMonitor, SystemTimeJumpDoesNotEndTheWait) {
  DispatchEnv env(true, fast_polls());
  struct Restore {
    ~Restore() {
      set_wall_clock_jump_ms(0);
      set_clock_offset_ms(0);
    }
  } restore;
  auto begun = env.call("login_begin", json::object());
  ASSERT_TRUE(begun) << begun.error();
  auto& monitor = env.app().state<Monitor>();
  set_wall_clock_jump_ms(700'000);
  // Three failed reads, all taken after the jump: each poll checked the limit first.
  ASSERT_TRUE(env.shell().run_main(
      [&] { return env.shell().queue_cookie_reads("login", {std::nullopt, std::nullopt, std::nullopt}); }));
  ASSERT_TRUE(eventually([&] {
    return env.shell().run_main([&] { return env.shell().window("login")->cookie_reads.empty(); }) ||
           login_snapshot(monitor)->phase != "waiting";
  }));
  EXPECT_EQ(login_snapshot(monitor)->phase, "waiting");
  set_wall_clock_jump_ms(-700'000);
  ASSERT_TRUE(env.shell().run_main([&] { return env.shell().queue_cookie_reads("login", {std::nullopt, std::nullopt}); }));
  ASSERT_TRUE(eventually([&] {
    return env.shell().run_main([&] { return env.shell().window("login")->cookie_reads.empty(); }) ||
           login_snapshot(monitor)->phase != "waiting";
  }));
  EXPECT_EQ(login_snapshot(monitor)->phase, "waiting");

  set_clock_offset_ms(600'001);
  ASSERT_TRUE(eventually([&] { return login_snapshot(monitor)->phase == "timeout"; }));
}

// The app account changes while the save waits for the operation lock: the
// login belongs to nobody here, so nothing is stored and the status stays.
TEST(LoginMonitor, OwnerChangedBeforeTheSaveStoresNothing) {
  DispatchEnv env(true, fast_polls());
  auto& op = env.state().op_lock();
  ASSERT_TRUE(op.try_lock_now());
  std::optional<AsyncMutex::Lock> held(std::in_place, &op);  // a live action of some shop

  auto begun = env.call("login_begin", {{"name", "新店"}});
  ASSERT_TRUE(begun) << begun.error();
  ASSERT_TRUE(env.shell().run_main([&] { return env.shell().queue_cookie_reads("login", {login_jar(), login_jar()}); }));
  auto& monitor = env.app().state<Monitor>();
  ASSERT_TRUE(eventually([&] { return login_snapshot(monitor)->phase == "saving" && op.waiting() == 1; }));
  env.with_db([](Db& db) { ASSERT_TRUE(db.exec("UPDATE workspace_identity SET owner='someone-else'")); });
  const auto revision = login_snapshot(monitor)->revision;

  held.reset();
  // The monitor takes the lock, finds another owner and gives it back.
  ASSERT_TRUE(eventually([&] { return !op.locked() && op.waiting() == 0; }));
  EXPECT_FALSE(env.find("accounts", "live-2300", "live-2300"));
  env.with_db([](Db& db) {
    auto st = db.prepare("SELECT COUNT(*) FROM credentials");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->column_int(0), 0);
  });
  auto after = login_snapshot(monitor);
  EXPECT_EQ(after->phase, "saving");
  EXPECT_EQ(after->revision, revision);

  // Closing the window in "saving" changes nothing either.
  env.shell().run_main([&] { env.shell().user_close("login"); });
  env.take_lines();
  EXPECT_EQ(login_snapshot(monitor)->revision, revision);
}

TEST(LoginStatus, PoisonedStatusAnswersItsTextsAndTakesNoUpdates) {
  DispatchEnv env;
  auto& monitor = env.app().state<Monitor>();
  auto attempt = begin_login_attempt(monitor);
  ASSERT_TRUE(attempt);
  // A holder that fails half way through a change.
  EXPECT_FALSE(monitor.with_status([](LoginStatus& s) -> bool {
    s.phase = "half";
    throw std::runtime_error("out of memory");
  }));
  EXPECT_EQ(begin_login_attempt(monitor).error(), "无法启动登录检测");
  EXPECT_EQ(login_snapshot(monitor).error(), "无法读取登录检测状态");
  EXPECT_FALSE(is_login_waiting(monitor, *attempt));
  EXPECT_FALSE(emit_login_status(env.app(), *attempt, kCancelled, "登录窗口已关闭，自动检测已停止"));
  EXPECT_EQ(env.call("login_status").error(), "无法读取登录检测状态");
  EXPECT_EQ(env.call("login_begin", {{"name", "x"}}).error(), "无法启动登录检测");
  auto lines = env.take_lines();
  EXPECT_TRUE(DispatchEnv::events(lines, "login-status").empty());
  EXPECT_TRUE(DispatchEnv::ops(lines, "open").empty());
}

namespace {

// A shell whose login window cannot be built.
class NoLoginWindowShell : public fakes::TestShell {
 public:
  using TestShell::TestShell;
  Status create_window(const WindowSpec& spec) override {
    if (spec.label == "login") return fail("no window today");
    return TestShell::create_window(spec);
  }
};

}  // namespace

TEST(LoginWindow, AWindowThatCannotOpenEndsTheAttemptInError) {
  tandrel::testing::TempDir dir;
  NoLoginWindowShell shell(dir.path(), dir.path());
  std::vector<json> lines;
  std::mutex lines_mutex;
  shell.set_observer([&](const json& l) {
    std::lock_guard g(lines_mutex);
    lines.push_back(l);
  });
  WindowSpec main;
  main.label = "main";
  shell.add_window(main);
  Runtime runtime{1, 1};
  App app(shell, Settings{}, runtime);
  app.manage(std::make_shared<Monitor>());

  std::promise<Result<LoginStatus>> done;
  auto run = [](App& app, std::promise<Result<LoginStatus>>& done) -> Task<void> {
    done.set_value(co_await open_login_window(app, "店", &start_login_watch));
  };
  asio::co_spawn(runtime.workers(), run(app, done), asio::detached);
  auto r = done.get_future().get();
  EXPECT_EQ(r.error(), "无法打开登录窗口");
  auto s = login_snapshot(app.state<Monitor>());
  EXPECT_EQ(s->phase, "error");
  EXPECT_EQ(s->message, "无法打开登录窗口，请重新尝试");
  EXPECT_EQ(s->revision, 2u);
  shell.run_main([] {});
  runtime.stop();
  shell.stop();
  std::lock_guard g(lines_mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "login-status");
  EXPECT_EQ(lines[0]["payload"]["phase"], "error");
}
