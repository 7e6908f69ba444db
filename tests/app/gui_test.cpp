// The real program under Xvfb, driven end to end through WebKitWebDriver.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/database.hpp"
#include "fakes/http_server.hpp"
#include "core/store.hpp"
#include "support/backend_process.hpp"
#include "support/offline.hpp"
#include "support/processes.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "tandrel://localhost/index.html";
// The page's first render has replaced the boot line.
constexpr const char* kStarted = "return !!document.getElementById('app') && !document.querySelector('#app > .boot')";

// One X display for the whole run; each test gets its own driver, HOME and program.
XServer* g_x = x_server();

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    home_ = fs::temp_directory_path() / ("tandrel-gui-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    driver_.start(g_x->display.name(), home_);
  }
  void TearDown() override {
    session_.reset();
    driver_.stop(HasFailure());
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The program reaches no backend unless the test names one.
  Session& open(std::vector<std::string> labels = {"main"},
                std::vector<std::string> extra_args = {"--backend-base-url", tandrel::testing::kNoBackendUrl}) {
    session_ = std::make_unique<Session>(driver_.base(), TANDREL_TEST_BINARY, labels, extra_args);
    session_->go(kIndex);
    // Wait for the page's first answer, so its after-effects are over.
    auto& s = *session_;
    if (!eventually([&] { return s.run(kStarted) == true; }))
      throw std::runtime_error("the page never got its first answer");
    return s;
  }

  // Invokes through the page bridge; answers {ok, value} or {ok:false, error, isError}.
  json invoke(Session& s, const json& command, const json& args) {
    return s.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__bridge.invoke(arguments[0], arguments[1]).then("
        "  (value) => done({ ok: true, value }),"
        "  (e) => done({ ok: false, isError: e instanceof Error, error: e && e.message }));",
        json::array({command, args}));
  }

  // A store under this test's HOME with a signed-in app account.
  fs::path signed_in_store() {
    fs::path db = home_ / ".local/share/local.pellow.assistant/assistant.sqlite3";
    fs::create_directories(db.parent_path());
    tandrel::testing::seed_signed_in_session(db.string());
    return db;
  }

  // The screen once the page has painted twice since now.
  Ink painted_ink(Session& s, const std::string& name) {
    s.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    Image img = grab_screen(g_x->display.name());
    keep_shot(img, name);
    return count_ink(img);
  }

  fs::path home_;
  Driver driver_;
  std::unique_ptr<Session> session_;
};

}  // namespace

// The real program whose data folder cannot be created: it serves nothing,
// writes the failed step's text on standard error and says it in a window.
TEST(GuiStartup, AFailedStartUpStepEndsTheProgramWithItsText) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
  fs::path home = fs::temp_directory_path() / ("tandrel-gui-startup-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / ".local/share");
  // A plain file where the data folder belongs.
  std::ofstream(home / ".local/share/local.pellow.assistant") << "not a folder";

  std::vector<std::string> env = {"DISPLAY=" + g_x->display.name(), "HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "XDG_CACHE_HOME=" + (home / ".cache").string(), "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string err_file = (home / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = TANDREL_TEST_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The window waits for the user; the test closes the program itself.
  const bool shown = eventually([&] {
    auto tree = run_reading({*find_program("xwininfo"), "-display", g_x->display.name(), "-root", "-tree"}, 1).first;
    return tree.find("\"Tandrel 无法启动\"") != std::string::npos;
  });
  const bool still_running = ::waitpid(pid, nullptr, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::ifstream in(err_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove_all(home, ec);
  EXPECT_TRUE(shown) << text;
  EXPECT_TRUE(still_running) << text;
  EXPECT_NE(text.find("启动失败："), std::string::npos) << text;
  EXPECT_NE(text.find("local.pellow.assistant"), std::string::npos) << text;
  EXPECT_EQ(text.find("无法启动Tandrel"), std::string::npos) << text;
}

// The real program starting up to its first page: the toolkit refused none
// of its calls. GTK, GLib and WebKit report a refused call (a failed
// assertion, a setting out of range) only as a CRITICAL or WARNING line on
// standard error, and carry on without it.
TEST(GuiStartup, StartsWithoutAToolkitCriticalOrWarning) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  fs::path home = fs::temp_directory_path() / ("tandrel-gui-stderr-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path log = home / "stderr.log";
  std::string text;
  {
    Driver driver;
    driver.start(g_x->display.name(), home, log);
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"}, {"--backend-base-url", tandrel::testing::kNoBackendUrl});
    s.go(kIndex);
    ASSERT_TRUE(eventually([&] { return s.run(kStarted) == true; }));
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  const std::regex refused(R"((CRITICAL|WARNING) \*\*)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(std::regex_search(line, refused)) << line;
}

TEST_F(GuiTest, PageLoadsFromAppOriginWithStylesAndModules) {
  auto& s = open();
  auto facts = s.run(
      "return { href: location.href, origin: location.origin, secure: isSecureContext,"
      " label: window.__bridge && window.__bridge.label,"
      " width: innerWidth, height: innerHeight,"
      " background: getComputedStyle(document.body).backgroundColor };");
  EXPECT_EQ(facts["href"], kIndex);
  EXPECT_EQ(facts["origin"], "tandrel://localhost");
  EXPECT_EQ(facts["secure"], true);
  EXPECT_EQ(facts["label"], "main");
  // The main window's inner size as configured.
  EXPECT_EQ(facts["width"], 1380);
  EXPECT_EQ(facts["height"], 900);
  // The stylesheet arrived with a CSS type, or strict mode would have refused it.
  EXPECT_EQ(facts["background"], "rgb(246, 247, 249)");
  // The module script ran and replaced the boot line with its first render.
  EXPECT_TRUE(eventually([&] { return s.run(kStarted) == true; }));

  // An unknown path is not answered with some other file.
  auto missing = s.run_async(
      "const done = arguments[0];"
      "import('/no-such-module.js').then(() => done('loaded'), () => done('refused'));");
  EXPECT_EQ(missing, "refused");
}

TEST_F(GuiTest, RequestAnswersThroughTheBridge) {
  auto& s = open();
  // Whatever the dispatcher answers, the promise settles: a value, or an Error with a text.
  for (const char* action : {"window_context", "app_update_check", "snapshot"}) {
    SCOPED_TRACE(action);
    auto r = invoke(s, "request", {{"action", action}, {"payload", json::object()}});
    if (r["ok"] != true) {
      EXPECT_EQ(r["isError"], true);
      ASSERT_TRUE(r["error"].is_string());
      EXPECT_FALSE(r["error"].get<std::string>().empty());
    }
  }
  auto context = invoke(s, "request", {{"action", "window_context"}, {"payload", json::object()}});
  ASSERT_EQ(context["ok"], true) << context.dump();
  EXPECT_TRUE(context["value"].is_null());  // the main window has no binding

  struct Case {
    const char* name;
    json command;
    json args;
    const char* error_mentions;
  } refused[] = {
      {"unknown command", "Request", {{"action", "window_context"}, {"payload", json::object()}}, "Request"},
      {"missing payload", "request", {{"action", "window_context"}}, "payload"},
      {"action not a text", "request", {{"action", 5}, {"payload", json::object()}}, "action"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = invoke(s, c.command, c.args);
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find(c.error_mentions), std::string::npos) << r.dump();
  }
}

// Problems the page met since it started (see the test build's recorder).
constexpr const char* kProblems = "return window.__pageProblems";

TEST_F(GuiTest, SignedOutWindowShowsTheStyledGateInChinese) {
  auto& s = open();
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('[data-action=\"product-login\"]')") == true; }));
  auto gate = s.run(
      "const b = document.querySelector('[data-action=\"product-login\"]');"
      "const base = b.shadowRoot && b.shadowRoot.querySelector('[part~=\"base\"]');"
      "return { title: document.querySelector('.auth-gate-card h1').textContent,"
      " button: b.textContent, status: document.querySelector('.auth-gate-status').textContent,"
      " logo: document.querySelector('.auth-gate-logo').naturalWidth,"
      " fill: base ? getComputedStyle(base).backgroundColor : 'unstyled' };");
  EXPECT_EQ(gate["title"], "Tandrel");
  EXPECT_EQ(gate["button"], "微信扫码登录");
  EXPECT_EQ(gate["status"], "登录后开始使用，60 天内免重复登录。");
  // The brand's page-size copy: the full master would stay decoded at 6 MB.
  EXPECT_EQ(gate["logo"], 256);
  // The component library styled itself under style-src 'self'.
  EXPECT_EQ(gate["fill"], "rgb(255, 213, 52)");

  auto ink = painted_ink(s, "gate");
  EXPECT_GT(ink.dark, 500) << "the gate shows no text";
  EXPECT_GT(ink.yellow, 5000) << "the gate shows no styled sign-in button";
  EXPECT_EQ(s.run(kProblems), json::array());
}

TEST_F(GuiTest, SignedInWindowOpensTheWorkspaceHome) {
  fs::path db = signed_in_store();
  auto& s = open();
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.sidebar .nav-item')") == true; }));
  auto shell = s.run(
      "return { nav: Array.from(document.querySelectorAll('.nav-item')).map((b) => b.textContent),"
      " crumb: document.querySelector('.crumb b').textContent,"
      " account: document.querySelector('.product-account').textContent,"
      " mode: localStorage.getItem('mode') };");
  EXPECT_EQ(shell["nav"], json::array({"工作台", "消息中心", "订单管理", "商品管理", "回复规则", "账号管理", "操作记录"}));
  EXPECT_EQ(shell["crumb"], "工作台");
  EXPECT_EQ(shell["account"], "测试店主");
  EXPECT_EQ(shell["mode"], "live");

  // Navigation works in the real engine too.
  s.run("document.querySelector('.nav-item[data-page=\"logs\"]').click()");
  EXPECT_TRUE(eventually([&] { return s.run("return document.querySelector('.crumb b').textContent") == "操作记录"; }));
  s.run("document.querySelector('.nav-item[data-page=\"home\"]').click()");

  auto ink = painted_ink(s, "home");
  EXPECT_GT(ink.dark, 500) << "the workspace shows no text";
  EXPECT_GT(ink.yellow, 300) << "the workspace shows no brand tile";
  EXPECT_EQ(s.run(kProblems), json::array());
}

// A reply of many kilobytes reaches the page with every character, however
// often it is asked.
TEST_F(GuiTest, ALargeReplyReachesThePageWholeEveryTime) {
  fs::path db_path = signed_in_store();
  std::string title;
  for (int i = 0; i < 12000; ++i) title += "闲鱼\u2028\"引号\" é 😀 " + std::to_string(i) + "\\";
  {
    auto db = open_store(db_path.string());
    ASSERT_TRUE(db) << db.error();
    json item = {{"id", "i1"}, {"accountId", "big-1"}, {"title", title}};
    ASSERT_TRUE(put_record(*db, "items", "big-1", "i1", item));
  }
  ASSERT_GT(title.size(), 256u * 1024);
  auto& s = open();
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.sidebar .nav-item')") == true; }));
  // The page builds the same title and compares: the title itself is too
  // large to send back through the driver.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = s.run_async(
        "const done = arguments[0];"
        "let title = '';"
        "for (let i = 0; i < 12000; ++i) title += '闲鱼\\u2028\"引号\" é 😀 ' + i + '\\\\';"
        "window.__bridge.invoke('request', { action: 'snapshot', payload: {} }).then("
        "  (v) => { const mine = v.items.filter((i) => i.accountId === 'big-1');"
        "           done({ ok: true, count: mine.length, same: mine.length === 1 && mine[0].title === title,"
        "                  length: mine.length ? mine[0].title.length : -1, expected: title.length }); },"
        "  (e) => done({ ok: false, error: String(e && e.message) }));");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["same"], true) << r.dump();
  }
  EXPECT_EQ(s.run(kProblems), json::array());
}

TEST_F(GuiTest, PolicyBlocksInlineScriptForeignImageAndFetchButNotStyleObject) {
  std::atomic<int> hits{0};
  fakes::HttpServer server([&](const fakes::RecordedRequest&) {
    ++hits;
    return fakes::Reply::text(200, "x");
  });
  auto& s = open();
  auto r = s.run_async(
      "const [foreign, done] = arguments;"
      "const violations = [];"
      "document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));"
      "const script = document.createElement('script');"
      "script.textContent = 'window.__inlineRan = true;';"
      "document.head.appendChild(script);"
      "const styled = document.createElement('div');"
      "styled.style.width = '123px';"
      "const attributed = document.createElement('div');"
      "attributed.setAttribute('style', 'width: 77px');"
      "document.body.append(styled, attributed);"
      "const load = (src) => new Promise((ok) => { const i = new Image(); i.onload = () => ok('loaded');"
      "  i.onerror = () => ok('failed'); i.src = src; });"
      "const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';"
      "Promise.all([load(foreign + '/pic.png'), load(pixel),"
      "  fetch(foreign + '/data').then(() => 'fetched', () => 'refused')]).then(([img, data, fetched]) =>"
      "  setTimeout(() => done({ inline: window.__inlineRan === true, img, data, fetched,"
      "    styled: getComputedStyle(styled).width, attributed: getComputedStyle(attributed).width,"
      "    violations }), 200));",
      json::array({server.base_url()}));
  EXPECT_EQ(r["inline"], false);
  EXPECT_EQ(r["img"], "failed");
  EXPECT_EQ(r["data"], "loaded");
  EXPECT_EQ(r["fetched"], "refused");
  EXPECT_EQ(r["styled"], "123px");
  EXPECT_NE(r["attributed"], "77px");
  std::string violations = r["violations"].dump();
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("img-src " + server.base_url()), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src " + server.base_url()), std::string::npos) << violations;
  EXPECT_EQ(hits.load(), 0) << "a blocked load reached the network";
}

TEST_F(GuiTest, AppWindowsShareLocalStorage) {
  auto& s = open({"main", "chat-gui"});
  const std::string first = s.current();
  s.run("localStorage.setItem('mode', 'live');");
  s.switch_to(s.new_window());
  s.go(kIndex);
  auto other = s.run("return { label: window.__bridge.label, mode: localStorage.getItem('mode') };");
  EXPECT_EQ(other["label"], "chat-gui");
  EXPECT_EQ(other["mode"], "live");
  // A change in one window reaches the other as a storage event.
  s.switch_to(first);
  s.run("window.__seen = null; window.addEventListener('storage', (e) => { window.__seen = e.newValue; });");
  s.switch_to(s.handles().back() == first ? s.handles().front() : s.handles().back());
  s.run("localStorage.setItem('mode', 'demo');");
  s.switch_to(first);
  EXPECT_TRUE(eventually([&] { return s.run("return window.__seen") == "demo"; }));
}

TEST_F(GuiTest, OutsidePagesGetNoBridgeAndAppWindowsStayHome) {
  std::atomic<int> away{0};
  fakes::HttpServer server([&](const fakes::RecordedRequest& req) {
    if (req.path() == "/away") ++away;
    return fakes::Reply::text(200, "<!doctype html><title>outside</title><p>outside</p>", "text/html; charset=utf-8");
  });
  auto& s = open({"main", "login"});
  const std::string main = s.current();

  s.switch_to(s.new_window());
  s.go(server.base_url() + "/login.html");
  auto outside = s.run(
      "return { bridge: typeof window.__bridge,"
      " handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge) };");
  EXPECT_EQ(outside["bridge"], "undefined");
  EXPECT_EQ(outside["handler"], false);

  // Even the app page gets no bridge in a window that is not an app window.
  s.go(kIndex);
  EXPECT_EQ(s.run("return typeof window.__bridge"), "undefined");

  // The main window refuses to leave the app origin.
  s.switch_to(main);
  s.run("location.href = arguments[0];", json::array({server.base_url() + "/away"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(s.run("return location.href"), kIndex);
  EXPECT_EQ(away.load(), 0);
}

TEST_F(GuiTest, EventsReachEveryAppWindowFromTheMainThread) {
  // A signed-in workspace with one conversation, so an action can succeed.
  fs::path db = signed_in_store();
  {
    auto store = open_store(db.string());
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(put_record(*store, "accounts", "live-a", "live-a",
                           json{{"id", "live-a"}, {"accountId", "live-a"}, {"name", "甲店"}, {"mode", "live"}}));
    ASSERT_TRUE(put_record(*store, "sessions", "live-a", "s1",
                           json{{"id", "s1"}, {"accountId", "live-a"}, {"buyer", "买家"}, {"unread", 3}}));
  }
  auto& s = open({"main", "chat-gui"});
  const std::string main = s.current();
  const char* kListen =
      "window.__events = []; window.__bridge.listen('workspace-changed', (e) => window.__events.push(e));";
  s.run(kListen);
  s.switch_to(s.new_window());
  s.go(kIndex);
  s.run(kListen);
  const std::string chat = s.current();

  s.switch_to(main);
  auto r = invoke(s, "request", {{"action", "read_local"}, {"payload", {{"accountId", "live-a"}, {"sessionId", "s1"}}}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"]["unread"], 0);

  json expected = json::array({{{"name", "workspace-changed"}, {"payload", {{"source", "main"}}}}});
  for (const auto& handle : {main, chat}) {
    s.switch_to(handle);
    EXPECT_TRUE(eventually([&] { return s.run("return window.__events") == expected; }))
        << s.run("return window.__events").dump();
  }
}

// The top bar's update entry in the real program: a manual check answers
// with a toast or the notice, whatever the compiled backend address says.
TEST_F(GuiTest, UpdateEntryChecksOnRequest) {
  fs::path db = home_ / ".local/share/local.pellow.assistant/assistant.sqlite3";
  fs::create_directories(db.parent_path());
  tandrel::testing::seed_signed_in_session(db.string());
  auto& s = open();
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.update-entry')") == true; }));
  auto label = s.run("return document.querySelector('.update-entry').textContent");
  EXPECT_TRUE(label == "检查更新" || label == "发现新版本") << label.dump();
  s.run("document.querySelector('.update-entry').click();");
  ASSERT_TRUE(eventually([&] {
    return s.run("const t = document.getElementById('toast');"
                 "return (t && t.classList.contains('visible')) || !!document.querySelector('#modal wa-dialog');") == true;
  }));
  auto shown = s.run("const d = document.querySelector('#modal wa-dialog');"
                     "return d ? d.getAttribute('label') : document.getElementById('toast').textContent;");
  ASSERT_TRUE(shown.is_string());
  const std::string text = shown;
  EXPECT_TRUE(text.starts_with("发现新版本 ") || text.starts_with("当前已是最新版本（0.1.2）") ||
              text == "暂时无法检查更新，请稍后重试" || text == "更新服务暂不可用，请稍后重试")
      << text;
  s.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  Image img = grab_screen(g_x->display.name());
  if (const char* dir = std::getenv("TANDREL_GUI_SHOTS")) {
    std::ofstream(fs::path(dir) / "update-entry.ppm", std::ios::binary)
        << "P6\n" << img.width << " " << img.height << "\n255\n" << img.rgb;
  }
  EXPECT_GT(count_ink(img).dark, 50) << "the page shows no text";
}

// The app-account sign-in as a user meets it in the real program, against the
// real backend program: the gate's button opens the sign-in window, the page's
// own polling signs in once the backend approves, the window goes away and the
// workspace opens; signing out locks the page again.
TEST_F(GuiTest, SignInFromTheGateThroughTheAutoApprovingBackend) {
  tandrel::testing::BackendProcess backend({"--auto-approve", "gui-user"});
  auto& s = open({"main", "product-login"}, {"--backend-base-url", backend.base_url()});
  const auto shot = [&](const std::string& name) {
    run_reading({*find_program("import"), "-display", g_x->display.name(), "-window", "root",
                 (fs::temp_directory_path() / ("tandrel-gui-" + name + ".png")).string()},
                1);
  };
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.auth-gate-login')") == true; }));
  EXPECT_EQ(s.run("return document.querySelector('.auth-gate-login').textContent.trim()"), "微信扫码登录");
  shot("gate");

  // The sign-in window is private (its own web context), so the driver does
  // not list it: the X server does, under its title.
  const auto sign_in_window_shown = [&] {
    auto tree = run_reading({*find_program("xwininfo"), "-display", g_x->display.name(), "-root", "-tree"}, 1).first;
    return tree.find("微信扫码登录 · Tandrel") != std::string::npos;
  };
  EXPECT_FALSE(sign_in_window_shown());
  s.run("document.querySelector('.auth-gate-login').click()");
  // The window shows once the guard of its web process has answered; on a
  // loaded machine that can take longer than the auto-approving backend takes
  // to sign in, which closes the window before it ever showed.
  EXPECT_TRUE(eventually([&] {
    return sign_in_window_shown() || s.run("return !document.querySelector('.auth-gate')") == true;
  }));
  shot("sign-in-window");
  // Every toast text shown from here on: the five-second toast may be gone before a loaded machine reads it.
  s.run("window.__toasts = []; new MutationObserver(() => { const t = document.getElementById('toast');"
        " if (t && t.textContent && window.__toasts.at(-1) !== t.textContent) window.__toasts.push(t.textContent); })"
        ".observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });"
        " return true;");

  // The page polls every two seconds; the first poll signs in.
  EXPECT_TRUE(eventually([&] { return s.run("return !document.querySelector('.auth-gate')") == true; },
                         tandrel::testing::kHungWait));
  EXPECT_TRUE(eventually([&] { return !sign_in_window_shown(); }));
  shot("signed-in");
  auto status = invoke(s, "request", {{"action", "app_auth_status"}, {"payload", json::object()}});
  EXPECT_EQ(status["value"]["user"]["id"], "gui-user") << status.dump();
  EXPECT_EQ(s.run(kProblems), json::array());

  // The workspace home with its navigation opens behind the new user's welcome.
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.sidebar .nav-item')") == true; }));
  auto home = s.run(
      "return { crumb: document.querySelector('.crumb b').textContent,"
      " nav: document.querySelectorAll('.nav-item').length };");
  EXPECT_EQ(home["crumb"], "工作台");
  EXPECT_EQ(home["nav"], 7);
  // The toast follows the pages' own start, which a loaded machine can hold
  // up for seconds after the navigation is drawn.
  json toasts;
  EXPECT_TRUE(eventually([&] {
    toasts = s.run("return [...(window.__toasts || []), document.getElementById('toast').textContent];");
    return std::find(toasts.begin(), toasts.end(), "登录成功") != toasts.end();
  }, tandrel::testing::kHungWait)) << toasts.dump();
  EXPECT_GT(painted_ink(s, "welcome").dark, 500);

  // The new user's welcome dialog saves the profile through the backend.
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.getElementById('profile-name')") == true; }));
  s.run("document.getElementById('profile-name').value = '小店主';"
        "document.getElementById('profile-phone').value = '13800138000';"
        "document.querySelector('[data-action=\"product-profile-save\"]').click();");
  EXPECT_TRUE(eventually([&] {
    auto now = invoke(s, "request", {{"action", "app_auth_status"}, {"payload", json::object()}});
    return now["value"]["user"]["displayName"] == "小店主" && now["value"]["user"]["onboardingCompleted"] == true;
  }));
  EXPECT_TRUE(eventually([&] { return s.run("return document.body.textContent.includes('账号资料已保存')") == true; }));
  shot("profile-saved");

  // Then the survey, answered by clicking.
  ASSERT_TRUE(eventually([&] {
    return s.run("return !!document.querySelector('[data-action=\"product-survey-save\"]')") == true;
  }));
  s.run("document.querySelector('[data-question=\"merchantType\"][data-choice=\"个人卖家\"]').click();");
  s.run("document.querySelector('[data-question=\"discoverySource\"][data-choice=\"朋友推荐\"]').click();");
  s.run("document.querySelector('[data-action=\"product-survey-save\"]').click();");
  EXPECT_TRUE(eventually([&] {
    auto now = invoke(s, "request", {{"action", "app_auth_status"}, {"payload", json::object()}});
    return now["value"]["user"]["surveyCompleted"] == true && now["value"]["user"]["merchantType"] == "个人卖家";
  }));
  EXPECT_TRUE(eventually([&] { return s.run("return !document.querySelector('[data-action=\"product-survey-save\"]')") == true; }));
  shot("survey-saved");
  EXPECT_EQ(s.run(kProblems), json::array());

  // A record the program refuses, stored straight into the backend's
  // database: the next sync leaves it out and the account dialog says so.
  {
    auto db = tandrel::backend::Database::open(backend.data_dir());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->with([](tandrel::Db& d) {
      return d
          .exec("INSERT INTO sync_sequence VALUES('gui-user',1) ON CONFLICT(user_id) DO UPDATE SET seq=seq+1;"
                "INSERT INTO sync_records SELECT 'gui-user','accounts','live-9','live-9',1,0,"
                "'{\"accountId\":\"live-9\",\"id\":\"live-9\",\"mode\":\"demo\"}',seq FROM sync_sequence "
                "WHERE user_id='gui-user'")
          .has_value();
    }));
  }
  json cycle;
  ASSERT_TRUE(eventually([&] {
    cycle = invoke(s, "request", {{"action", "cloud_backup"}, {"payload", json::object()}});
    return cycle["ok"] == true;
  }, tandrel::testing::kHungWait)) << cycle.dump();
  ASSERT_TRUE(cycle["value"].contains("skipped")) << cycle.dump();
  s.run("document.querySelector('.product-account').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('[data-action=\"product-sync-skipped\"]')") == true; }));
  EXPECT_EQ(s.run("return document.querySelector('[data-action=\"product-sync-skipped\"]').textContent.trim()"),
            "1 条记录未同步");
  s.run("document.querySelector('[data-action=\"product-sync-skipped\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.sync-skipped tbody tr')") == true; }));
  EXPECT_EQ(s.run("return [...document.querySelectorAll('.sync-skipped tbody td')].map((c) => c.textContent)"),
            json::array({"店铺live-9", "live-9", "云端店铺模式无效"}));
  EXPECT_GT(painted_ink(s, "skipped-records").dark, 500);
  shot("skipped-records");
  EXPECT_EQ(s.run(kProblems), json::array());

  auto out = invoke(s, "request", {{"action", "app_auth_logout"}, {"payload", json::object()}});
  EXPECT_EQ(out["ok"], true) << out.dump();
  auto locked = invoke(s, "request", {{"action", "snapshot"}, {"payload", json::object()}});
  EXPECT_EQ(locked["ok"], false);
}

// The home banner in the real program: the demo workspace shows its own two
// slides, whose button opens a page of the program.
TEST_F(GuiTest, HomeBannerShowsTheDemoSlides) {
  fs::path db = home_ / ".local/share/local.pellow.assistant/assistant.sqlite3";
  fs::create_directories(db.parent_path());
  tandrel::testing::seed_signed_in_session(db.string());
  auto& s = open();
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.mode-switch [data-mode=\"demo\"]')") == true; }));
  s.run("document.querySelector('.mode-switch [data-mode=\"demo\"]').click();");
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('[data-marketing-slot] .home-banner h2')") == true; }));
  // The slides turn every five seconds, but not while the focus is in the
  // banner: the button is focused first, so the slide read, drawn and
  // clicked is one and the same however slow the machine.
  auto slide = s.run(
      "const b = document.querySelector('[data-marketing-slot] .home-banner');"
      "b.querySelector('[data-action=\"marketing-open\"]').focus();"
      "return { title: b.querySelector('h2').textContent, tag: b.querySelector('.home-banner-tag').textContent,"
      " position: b.querySelector('.banner-position').textContent,"
      " button: b.querySelector('[data-action=\"marketing-open\"]').textContent };");
  // The demo's own two slides, each with the page its button opens (the seeded
  // demo shops rent out devices).
  const std::vector<std::array<std::string, 4>> slides = {
      {"1 / 2", "设备排期，一眼掌握", "查看排期", "设备排期"},
      {"2 / 2", "设备再多，也能井井有条", "管理设备", "设备管理"},
  };
  const auto shown = std::find_if(slides.begin(), slides.end(), [&](const auto& x) { return slide["position"] == x[0]; });
  ASSERT_NE(shown, slides.end()) << slide.dump();
  EXPECT_EQ(slide["title"], (*shown)[1]);
  EXPECT_EQ(slide["tag"], "演示轮播");
  EXPECT_EQ(slide["button"], (*shown)[2]);
  s.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  Image img = grab_screen(g_x->display.name());
  if (const char* dir = std::getenv("TANDREL_GUI_SHOTS")) {
    std::ofstream(fs::path(dir) / "home-banner.ppm", std::ios::binary)
        << "P6\n" << img.width << " " << img.height << "\n255\n" << img.rgb;
  }
  EXPECT_GT(count_ink(img).dark, 50) << "the page shows no text";
  EXPECT_EQ(s.run("return document.querySelector('[data-marketing-slot] .banner-position').textContent"), (*shown)[0])
      << "the slide turned while the focus was in the banner";
  s.run("document.querySelector('[data-marketing-slot] [data-action=\"marketing-open\"]').click();");
  EXPECT_TRUE(eventually([&] { return s.run("return document.querySelector('.crumb b').textContent") == (*shown)[3]; }))
      << s.run("return document.querySelector('.crumb b').textContent").dump();
}

namespace {

// The program's top-level X windows: id -> class name (WM_CLASS, both parts).
std::map<std::string, std::string> x_windows(const std::string& display) {
  auto xwininfo = find_program("xwininfo");
  if (!xwininfo) throw std::runtime_error("xwininfo (x11-utils) is not installed");
  std::string text = run_reading({*xwininfo, "-display", display, "-root", "-children"}, 1).first;
  std::map<std::string, std::string> out;
  static const std::regex line(R"re(^\s+(0x[0-9a-f]+) .*: \("([^"]*)" "([^"]*)"\))re");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out[m[1]] = std::string(m[2]) + " " + std::string(m[3]);
  }
  return out;
}

struct WindowIcon {
  int width = 0, height = 0;
  double red = 0, green = 0, blue = 0;  // mean of the opaque pixels, 0..255
};

// The sizes in a window's _NET_WM_ICON and the mean colour of each.
std::vector<WindowIcon> window_icons(const std::string& display, const std::string& id) {
  auto xprop = find_program("xprop");
  if (!xprop) throw std::runtime_error("xprop (x11-utils) is not installed");
  std::string text =
      run_reading({*xprop, "-display", display, "-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"}, 1)
          .first;
  std::vector<unsigned long> values;
  auto eq = text.find('=');
  if (eq == std::string::npos) return {};
  std::istringstream in(text.substr(eq + 1));
  for (std::string v; std::getline(in, v, ',');) values.push_back(std::stoul(v));
  std::vector<WindowIcon> icons;
  for (std::size_t i = 0; i + 2 <= values.size();) {
    WindowIcon icon;
    icon.width = static_cast<int>(values[i]);
    icon.height = static_cast<int>(values[i + 1]);
    std::size_t n = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
    i += 2;
    if (i + n > values.size()) break;
    std::size_t opaque = 0;
    for (std::size_t p = i; p < i + n; ++p) {
      unsigned long argb = values[p];
      if ((argb >> 24) < 200) continue;
      ++opaque;
      icon.red += (argb >> 16) & 0xff;
      icon.green += (argb >> 8) & 0xff;
      icon.blue += argb & 0xff;
    }
    if (opaque) {
      icon.red /= opaque;
      icon.green /= opaque;
      icon.blue /= opaque;
    }
    i += n;
    icons.push_back(icon);
  }
  return icons;
}

}  // namespace

TEST_F(GuiTest, EveryWindowCarriesTheBrandIconAndTheDesktopEntrysClass) {
  signed_in_store();
  auto& s = open({"main", "chat-icon"});
  const std::string main = s.current();
  s.switch_to(s.new_window());
  s.go(kIndex);
  s.switch_to(main);
  // A window the program makes by itself: the seller login (its page need not load).
  auto begun = invoke(s, "request", {{"action", "login_begin"}, {"payload", {{"name", "图标"}}}});
  ASSERT_EQ(begun["ok"], true) << begun.dump();

  // The desktop entry installed is local.pellow.assistant.desktop.
  const std::string klass = "local.pellow.assistant local.pellow.assistant";
  std::map<std::string, std::vector<WindowIcon>> windows;
  eventually([&] {
    windows.clear();
    for (const auto& [id, c] : x_windows(g_x->display.name()))
      if (c == klass) windows[id] = window_icons(g_x->display.name(), id);
    std::size_t with_icon = 0;
    for (const auto& [_, icons] : windows) with_icon += icons.empty() ? 0 : 1;
    return with_icon >= 3;
  });
  std::size_t with_icon = 0;
  for (const auto& [id, icons] : windows) {
    if (icons.empty()) continue;  // GTK's hidden group leader has no icon
    ++with_icon;
    std::vector<int> sizes;
    for (const auto& icon : icons) {
      EXPECT_EQ(icon.width, icon.height) << id;
      sizes.push_back(icon.width);
      // The brand icon is a yellow tile: much red and green, little blue.
      if (icon.width >= 32) {
        EXPECT_GT(icon.red, 150) << id << " " << icon.width;
        EXPECT_GT(icon.green, 120) << id << " " << icon.width;
        EXPECT_LT(icon.blue, icon.green - 40) << id << " " << icon.width;
      }
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128})) << id;
  }
  EXPECT_GE(with_icon, 3u) << "main, chat and login windows";
}

namespace {

// The environment of every web process below this test process (the driver
// starts the program, the program its web processes), one entry a line.
std::vector<std::string> web_process_environments() {
  std::vector<std::string> out;
  for (pid_t pid : tandrel::testing::descendant_processes()) {
    if (tandrel::testing::process_name(pid).find("WebProces") == std::string::npos) continue;
    std::string env = tandrel::testing::proc_text("/proc/" + std::to_string(pid) + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    out.push_back("\n" + env);
  }
  return out;
}

}  // namespace

// The page's web process collects its whole script heap each time (without
// it, a page drawn anew stays in memory until a full collection the engine
// never runs during steady use); a setting the user made is kept.
TEST(GuiMemory, TheWebProcessCollectsItsWholeScriptHeapUnlessTheUserSaidOtherwise) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  struct Case {
    const char* users;     // the user's own setting, or none
    const char* expected;  // what the web process gets
  };
  for (const Case& c : {Case{nullptr, "false"}, Case{"true", "true"}}) {
    SCOPED_TRACE(c.users ? c.users : "not set");
    fs::path home = fs::temp_directory_path() / ("tandrel-gui-heap-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    if (c.users) ::setenv("JSC_useGenerationalGC", c.users, 1);
    else ::unsetenv("JSC_useGenerationalGC");
    {
      Driver driver;
      driver.start(g_x->display.name(), home);
      ::unsetenv("JSC_useGenerationalGC");
      Session s(driver.base(), TANDREL_TEST_BINARY, {"main"}, {"--backend-base-url", tandrel::testing::kNoBackendUrl});
      s.go(kIndex);
      ASSERT_TRUE(eventually([&] { return s.run(kStarted) == true; }));
      const auto envs = web_process_environments();
      ASSERT_FALSE(envs.empty());
      for (const auto& env : envs)
        EXPECT_NE(env.find(std::string("\nJSC_useGenerationalGC=") + c.expected + "\n"), std::string::npos) << env;
      driver.stop(HasFailure());
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}
