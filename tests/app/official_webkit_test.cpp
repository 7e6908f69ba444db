// Outside windows in the real WebKitGTK shell under Xvfb, against the loopback
// fake marketplace (reached through a loopback proxy under the marketplace's
// host names, its test CA trusted by each window's own session): official
// windows send only their own shop's cookies, and a login that the site sets
// in the login window becomes a verified shop.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/config.hpp"
#include "app/dispatch.hpp"
#include "app/shell_config.hpp"
#include "app/startup.hpp"
#include "core/store.hpp"
#include "fakes/connect_proxy.hpp"
#include "fakes/gateway.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "maker/sign_in_window.hpp"
#include "market/login.hpp"
#include "platform/webkit_page_guard.hpp"
#include "platform/webkit_shell.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using tandrel::testing::TempDir;

namespace {

constexpr const char* kAppPage = "tandrel://localhost/index.html";

// One X display and one GTK for the whole run.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!gui::find_program("Xvfb")) {
      missing = "Xvfb is not installed";
      return;
    }
    display.start();
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) missing = "no GTK display";
  }
  void TearDown() override { display.stop(); }
  gui::Display display;
  std::string missing;
};
XServer* g_x = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

// "a=1; b=2" as a map.
std::map<std::string, std::string> cookie_map(const std::string& header) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    auto eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// The windows on screen, so a test can tell the one it opens from those
// earlier tests left behind. On the main thread.
std::set<void*> toplevels() {
  std::set<void*> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) out.insert(l->data);
  g_list_free(windows);
  return out;
}

// What a private web view (the outside window under test) was asked to decide
// and which of its loads ended, as the engine reports them on the main thread.
// Attach and detach on the main thread.
class ViewLog {
 public:
  ~ViewLog() { detach(); }

  // The private view of a window not among `earlier`.
  bool attach(const std::set<void*>& earlier) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !view_; l = l->next) {
      if (earlier.count(l->data)) continue;
      GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
      if (child && WEBKIT_IS_WEB_VIEW(child) && webkit_web_view_is_ephemeral(WEBKIT_WEB_VIEW(child)))
        view_ = WEBKIT_WEB_VIEW(g_object_ref(child));
    }
    g_list_free(windows);
    if (!view_) return false;
    // An emission hook sees every decision, including those the shell's own
    // handler answers first.
    decide_signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(decide_signal_, 0, on_decide, this, nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
    return true;
  }
  void detach() {
    if (!view_) return;
    g_signal_remove_emission_hook(decide_signal_, hook_);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
    view_ = nullptr;
  }

  // "decide <uri>" and "finished <uri>" in the order they came.
  std::vector<std::string> events() const {
    std::lock_guard g(mutex_);
    return events_;
  }
 private:
  static gboolean on_decide(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<ViewLog*>(data);
    if (n < 3 || g_value_get_object(&values[0]) != self->view_) return TRUE;
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::lock_guard g(self->mutex_);
    self->events_.push_back(std::string("decide ") + (uri ? uri : ""));
    return TRUE;
  }
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<ViewLog*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    std::lock_guard g(self->mutex_);
    self->events_.push_back(std::string("finished ") + (uri ? uri : ""));
  }

  WebKitWebView* view_ = nullptr;
  guint decide_signal_ = 0;
  gulong hook_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class OutsideWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    data_ = home_ / "data" + "/" + std::string(kAppIdentifier);
    std::filesystem::create_directories(data_);
    tandrel::testing::seed_signed_in_session(data_ + "/assistant.sqlite3");
  }

  void seed_shop(const std::string& id, const AccountCookies& cookies) {
    auto db = open_store(data_ + "/assistant.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(put_record(*db, "accounts", id, id,
                           {{"id", id}, {"accountId", id}, {"mode", "live"}, {"name", id}, {"status", "online"}}));
    ASSERT_TRUE(store_credentials(*db, id, cookies));
  }

  // Builds the shell and the app over the data folder, runs `drive` on a
  // thread of its own while the main loop runs here, and ends the loop after it.
  // `guard_dir`: where the outside windows' web processes take their guard
  // from, when not the one built beside the tests.
  void run(Settings settings, const std::function<void(WebKitShell&, App&)>& drive, const std::string& guard_dir = "") {
    WebKitShell::Options options;
    options.app_identifier = std::string(kAppIdentifier);
    options.app_scheme = std::string(kAppScheme);
    options.app_origin = std::string(kAppOrigin);
    options.index_path = std::string(shell_config::kIndexPath);
    options.is_app_url = [](std::string_view url) { return shell_config::is_app_url(url); };
    options.find_file = [](const std::string&) -> std::optional<WebKitShell::ServedFile> { return std::nullopt; };
    options.outside_proxy = proxy_.url();
    options.outside_ca_file = fakes::TestCa::shared().ca_file();
    options.page_guard_dir = guard_dir;
    auto built = WebKitShell::create(options);
    ASSERT_TRUE(built) << built.error();
    WebKitShell& shell = **built;
    // A main window of our own: the shell ends its loop once no window is left.
    WindowSpec main;
    main.label = "main";
    main.url = "about:blank";
    ASSERT_TRUE(shell.create_window(main));
    Runtime runtime;
    App app(shell, std::move(settings), runtime);
    ASSERT_TRUE(setup_app(app));
    std::thread driver([&] {
      drive(shell, app);
      shell.post_main([&shell] { shell.quit(); });
    });
    shell.run();
    driver.join();
    runtime.stop();
  }

  static ActionResult call(App& app, const std::string& action, json payload) {
    auto done = std::make_shared<std::promise<ActionResult>>();
    auto future = done->get_future();
    auto run = [](App& app, std::shared_ptr<std::promise<ActionResult>> done, std::string action,
                  json payload) -> Task<void> {
      done->set_value(co_await dispatch_request(app, "main", std::string(kAppPage), action, std::move(payload)));
    };
    asio::co_spawn(app.runtime().workers(), run(app, done, action, std::move(payload)), asio::detached);
    return future.get();
  }

  static bool open_sign_in(App& app, std::string url) {
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    auto run = [](App& app, std::shared_ptr<std::promise<bool>> done, std::string url) -> Task<void> {
      done->set_value(co_await product_auth::open_product_login_window(app, std::move(url)));
    };
    asio::co_spawn(app.runtime().workers(), run(app, done, std::move(url)), asio::detached);
    return future.get();
  }

  // The three windows of outside pages, each as the program opens it.
  struct Kind {
    std::string label;
    std::function<Status(App&)> open;
  };
  std::vector<Kind> outside_kinds() {
    seed_shop("live-1001", {{"_m_h5_tk", "tk1_1"}, {"cookie2", "jar-1"}, {"unb", "1001"}});
    auto by_action = [](std::string action, json payload) {
      return [action, payload](App& app) -> Status {
        auto r = call(app, action, payload);
        if (!r) return r.failure();
        return {};
      };
    };
    return {{"login", by_action("login_begin", {{"name", "网页登录"}})},
            {"official-live-1001", by_action("official_open", {{"accountId", "live-1001"}})},
            {std::string(product_auth::kSignInLabel), [](App& app) -> Status {
               if (!open_sign_in(app, "https://www.pellow.example/im")) return fail("the sign-in window did not open");
               return {};
             }}};
  }
  // The app-account sign-in's identity service plays on the site's host.
  static Settings outside_settings(const fakes::FakeGateway& gw) {
    Settings s = gw.settings();
    s.tenant_host = "www.pellow.example";
    s.wechat_hosts = {};
    return s;
  }

  template <class F>
  static auto on_main(WebKitShell& shell, F fn) {
    auto done = std::make_shared<std::promise<decltype(fn())>>();
    shell.post_main([done, fn] { done->set_value(fn()); });
    return done->get_future().get();
  }

  // The cookies a window's web view holds.
  static Result<std::vector<Cookie>> window_cookies(WebKitShell& shell, const std::string& label) {
    auto done = std::make_shared<std::promise<Result<std::vector<Cookie>>>>();
    auto future = done->get_future();
    shell.post_main([&shell, label, done] {
      shell.read_cookies(label, [done](Result<std::vector<Cookie>> r) { done->set_value(std::move(r)); });
    });
    return future.get();
  }

  // Requests for the chat page that carried this unb.
  std::vector<fakes::RecordedRequest> page_requests(const std::string& unb) const {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : site_.requests()) {
      auto sent = cookie_map(r.header("Cookie").value_or(""));
      if (r.path() == "/im" && sent.count("unb") && sent.at("unb") == unb) out.push_back(r);
    }
    return out;
  }

  static fakes::HttpServer::Options site_options() {
    fakes::HttpServer::Options o;
    o.tls = true;
    // The second name is a host outside the login domains (a risk-check frame).
    o.hostnames = {"www.pellow.example", "check.risk.example"};
    return o;
  }

  // Requests the site got for this host (port dropped) and target.
  std::size_t site_hits(const std::string& host, const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : site_.requests()) {
      std::string h = r.header("Host").value_or("");
      h = h.substr(0, h.find(':'));
      if (h == host && r.target == target) ++n;
    }
    return n;
  }

  TempDir home_;
  std::string data_;
  // The marketplace's chat page; a test may make it set cookies, or give
  // other pages by target.
  std::mutex site_mutex_;
  fakes::HeaderList site_cookies_;
  std::map<std::string, std::string> site_pages_;
  std::map<std::string, std::string> site_redirects_;  // target -> Location of a 302
  fakes::HttpServer site_{[this](const fakes::RecordedRequest& r) {
                            std::lock_guard g(site_mutex_);
                            if (auto to = site_redirects_.find(r.target); to != site_redirects_.end()) {
                              fakes::Reply moved;
                              moved.status = 302;
                              moved.headers = {{"Location", to->second}};
                              return moved;
                            }
                            auto page = site_pages_.find(r.target);
                            auto reply = fakes::Reply::text(
                                200,
                                page != site_pages_.end() ? page->second
                                                          : "<!doctype html><title>Pellow</title><h1>消息</h1>",
                                "text/html; charset=utf-8");
                            reply.headers.insert(reply.headers.end(), site_cookies_.begin(), site_cookies_.end());
                            return reply;
                          },
                          site_options()};
  fakes::ConnectProxy proxy_{site_.port()};
};

}  // namespace

TEST_F(OutsideWindows, EachShopsOfficialWindowSendsItsOwnCookies) {
  // Different names on purpose: a shared cookie jar would leak _tb_token_.
  const std::map<std::string, AccountCookies> shops = {
      {"live-1001", {{"_m_h5_tk", "tk1_1"}, {"_tb_token_", "tb1"}, {"cookie2", "jar-1"}, {"unb", "1001"}}},
      {"live-1002", {{"_m_h5_tk", "tk2_1"}, {"cookie2", "jar-2"}, {"unb", "1002"}}},
  };
  for (const auto& [id, cookies] : shops) seed_shop(id, cookies);

  std::vector<std::string> failures;
  std::map<std::string, std::string> urls;
  std::map<std::string, std::vector<Cookie>> held;
  run(Settings{}, [&](WebKitShell& shell, App& app) {
    for (const auto& [id, cookies] : shops) {
      auto r = call(app, "official_open", {{"accountId", id}});
      if (!r) failures.push_back(id + ": " + r.error());
      const std::string unb = cookies.at("unb");
      if (!gui::eventually([&] { return !page_requests(unb).empty(); }, tandrel::testing::kHungWait))
        failures.push_back(id + ": the chat page never came with its cookies");
    }
    // The address changes once the page's answer is taken, a little after the request.
    auto read_urls = [&] {
      return on_main(shell, [&shell, &shops] {
        std::map<std::string, std::string> out;
        for (const auto& [id, _] : shops) out[id] = shell.current_url("official-" + id).value_or("");
        return out;
      });
    };
    gui::eventually([&] {
      urls = read_urls();
      for (const auto& [id, url] : urls)
        if (url != "https://www.pellow.example/im") return false;
      return true;
    });
    for (const auto& [id, _] : shops) {
      auto read = window_cookies(shell, "official-" + id);
      if (read) held[id] = *read;
      else failures.push_back(id + ": " + read.error());
    }
  });

  EXPECT_TRUE(failures.empty()) << failures.front();
  for (const auto& [id, cookies] : shops) {
    EXPECT_EQ(urls[id], "https://www.pellow.example/im") << id;
    auto requests = page_requests(cookies.at("unb"));
    EXPECT_FALSE(requests.empty()) << id;
    for (const auto& r : requests) EXPECT_EQ(cookie_map(*r.header("Cookie")), cookies) << id;
  }
  EXPECT_FALSE(proxy_.targets().empty());
  for (const auto& target : proxy_.targets()) EXPECT_EQ(target, "www.pellow.example:443");
  // The engine never sends them over plain http.
  for (const auto& [id, cookies] : shops) {
    EXPECT_EQ(held[id].size(), cookies.size()) << id;
    for (const auto& c : held[id]) EXPECT_TRUE(c.secure) << id << ": " << c.name;
  }
}

TEST_F(OutsideWindows, LoginTheSiteSetsInTheLoginWindowBecomesAVerifiedShop) {
  {
    std::lock_guard g(site_mutex_);
    site_cookies_ = {{"Set-Cookie", "unb=3003; Domain=.pellow.example; Path=/; Secure"},
                     {"Set-Cookie", "cookie2=jar-3; Domain=.pellow.example; Path=/; Secure; HttpOnly"},
                     {"Set-Cookie", "_m_h5_tk=tk3_1; Domain=.pellow.example; Path=/; Max-Age=3600"},
                     {"Set-Cookie", "elsewhere=1; Path=/"}};  // host-only on www: a worse rank, still taken
  }
  fakes::FakeGateway gw;
  Settings settings = gw.settings();
  settings.login_poll_ms = 100;

  std::optional<login::LoginStatus> final_status;
  bool login_window_left = true;
  run(settings, [&](WebKitShell& shell, App& app) {
    auto begun = call(app, "login_begin", {{"name", "网页登录"}});
    if (!begun) return;
    gui::eventually(
        [&] {
          auto s = login::login_snapshot(app.state<login::Monitor>());
          return s && login::is_terminal_phase(s->phase);
        },
        tandrel::testing::kHungWait);  // a loaded machine (a full parallel test run) is slow to load the page
    if (auto s = login::login_snapshot(app.state<login::Monitor>())) final_status = *s;
    gui::eventually([&] { return !on_main(shell, [&shell] { return shell.has_window("login"); }); },
                    tandrel::testing::kHungWait);
    login_window_left = on_main(shell, [&shell] { return shell.has_window("login"); });
  });

  ASSERT_TRUE(final_status);
  EXPECT_EQ(final_status->phase, "complete");
  EXPECT_EQ(final_status->message, "登录成功，账号已自动添加");
  EXPECT_EQ(final_status->account_id, "live-3003");
  EXPECT_FALSE(login_window_left);
  auto db = open_store(data_ + "/assistant.sqlite3");
  ASSERT_TRUE(db);
  auto stored = load_credentials(*db, "live-3003");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored,
            (AccountCookies{{"_m_h5_tk", "tk3_1"}, {"cookie2", "jar-3"}, {"elsewhere", "1"}, {"unb", "3003"}}));
  auto shop = find_record(*db, "accounts", "live-3003", "live-3003");
  ASSERT_TRUE(shop && *shop);
  EXPECT_EQ((**shop)["status"], "online");
  // The verification reached the gateway with the new shop's cookies.
  ASSERT_FALSE(gw.calls().empty());
  EXPECT_EQ(gw.calls().back().cookies.at("unb"), "3003");
}

TEST_F(OutsideWindows, TheLoginWindowsFilterDecidesWhereItGoesNotWhatItsFramesLoad) {
  // The login page holds a frame from a host outside the login domains; the
  // frame's script tells the page it ran, and the page then tries to go to
  // that host itself, which the filter refuses, and reports that it stayed.
  {
    std::lock_guard g(site_mutex_);
    site_pages_["/im"] =
        "<!doctype html><title>登录</title><iframe src='https://check.risk.example/frame'></iframe><script>"
        "addEventListener('message', (e) => { if (e.data === 'frame-ran') location.href = '/im?framed=1'; });"
        "</script>";
    site_pages_["/frame"] = "<!doctype html><p>check</p><script>parent.postMessage('frame-ran', '*');</script>";
    site_pages_["/im?framed=1"] =
        "<!doctype html><title>登录</title><script>"
        "location.href = 'https://check.risk.example/top';"
        "setTimeout(() => { location.href = '/im?stayed=1'; }, 1500);"
        "</script>";
    site_pages_["/top"] = "<!doctype html><img src='/top-shown'>";
  }
  fakes::FakeGateway gw;
  std::string url;
  run(gw.settings(), [&](WebKitShell& shell, App& app) {
    if (!call(app, "login_begin", {{"name", "网页登录"}})) return;
    // A load of the page takes long on a loaded machine.
    gui::eventually([&] { return site_hits("www.pellow.example", "/im?stayed=1") > 0; }, tandrel::testing::kHungWait);
    gui::eventually(
        [&] {
          url = on_main(shell, [&shell] { return shell.current_url("login").value_or(""); });
          return url == "https://www.pellow.example/im?stayed=1";
        },
        tandrel::testing::kHungWait);
  });

  EXPECT_EQ(site_hits("check.risk.example", "/frame"), 1u);
  EXPECT_EQ(site_hits("www.pellow.example", "/im?framed=1"), 1u) << "the frame's script never ran";
  EXPECT_EQ(url, "https://www.pellow.example/im?stayed=1");
  EXPECT_EQ(site_hits("check.risk.example", "/top-shown"), 0u) << "the window went to the refused host";
}

namespace {

// One way a page of an allowed host sends its window to a refused address.
struct RefusedWay {
  std::string name;
  std::string markup;  // placed in the page
  std::string action;  // run once the page and its frame have loaded
  std::string asked;   // the navigation the window is asked to decide
  bool ends_in_a_load;  // the engine starts (and ends) a load for it
};

const std::vector<RefusedWay>& refused_ways() {
  static const std::vector<RefusedWay> ways = {
      {"link", "<a id='go' href='https://check.risk.example/refused/link'>go</a>",
       "document.getElementById('go').click();", "https://check.risk.example/refused/link", true},
      {"href", "", "location.href = 'https://check.risk.example/refused/href';", "https://check.risk.example/refused/href",
       true},
      {"form",
       "<form id='f' method='post' action='https://check.risk.example/refused/form'>"
       "<input name='secret' value='s3cr3t'></form>",
       "document.getElementById('f').submit();", "https://check.risk.example/refused/form", true},
      // An allowed address whose answer moves the window on to a refused one.
      {"redirect", "", "location.href = '/redirect';", "https://www.pellow.example/redirect", true},
      {"meta-refresh", "",
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
       "m.content = '0;url=https://check.risk.example/refused/meta'; document.head.appendChild(m);",
       "https://check.risk.example/refused/meta", true},
      // A frame of the page's own site sends the whole window away.
      {"frame-top", "<iframe id='inner' src='/inner'></iframe>",
       "document.getElementById('inner').contentDocument.getElementById('go').click();",
       "https://check.risk.example/refused/top", true},
      // Plain http on an allowed host: refused before any load starts.
      {"http", "", "location.href = 'http://www.pellow.example/refused/http';",
       "http://www.pellow.example/refused/http", false},
  };
  return ways;
}

}  // namespace

TEST_F(OutsideWindows, ARefusedAddressGetsNoRequestFromTheTopPageWhileFramesStillLoad) {
  // Each page holds a frame from the refused host, which must load, then tries
  // to take its window there.
  {
    std::lock_guard g(site_mutex_);
    for (const auto& way : refused_ways())
      site_pages_["/case/" + way.name] = "<!doctype html><title>" + way.name +
                                         "</title><iframe src='https://check.risk.example/frame?" + way.name +
                                         "'></iframe>" + way.markup + "<script>addEventListener('load', () => { " +
                                         way.action + " });</script>";
    site_redirects_["/redirect"] = "https://check.risk.example/refused/redirect";
    site_pages_["/inner"] = "<!doctype html><a id='go' target='_top' href='https://check.risk.example/refused/top'>go</a>";
  }
  const std::vector<Kind> kinds = outside_kinds();
  fakes::FakeGateway gw;

  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    site_.clear_requests();
    std::vector<std::string> unsettled;
    std::string last_url;
    run(outside_settings(gw), [&](WebKitShell& shell, App& app) {
      const auto earlier = on_main(shell, [] { return toplevels(); });
      auto opened = kind.open(app);
      if (!opened) {
        unsettled.push_back("open: " + opened.error());
        return;
      }
      // A load of the page takes long on a loaded machine.
      if (!gui::eventually([&] { return site_hits("www.pellow.example", "/im") > 0; }, tandrel::testing::kHungWait)) {
        unsettled.push_back("the first page never came");
        return;
      }
      ViewLog log;
      if (!on_main(shell, [&log, &earlier] { return log.attach(earlier); })) {
        unsettled.push_back("no private view");
        return;
      }
      for (const auto& way : refused_ways()) {
        const std::string page = "https://www.pellow.example/case/" + way.name;
        const std::size_t from = log.events().size();
        on_main(shell, [&shell, &kind, &page] {
          shell.navigate(kind.label, page);
          return true;
        });
        // Until the refused navigation was decided and the page's load ended,
        // and so did the refused one's where it starts one (a link's is decided
        // before the page's own load is reported ended).
        bool settled = gui::eventually(
            [&] {
              auto events = log.events();
              auto begin = events.begin() + static_cast<std::ptrdiff_t>(from);
              if (std::find(begin, events.end(), "decide " + way.asked) == events.end()) return false;
              auto ended = std::count_if(begin, events.end(), [](const std::string& e) {
                return e.rfind("finished ", 0) == 0;
              });
              return ended >= (way.ends_in_a_load ? 2 : 1);
            },
            tandrel::testing::kHungWait);
        if (!settled) {
          std::string seen;
          for (const auto& e : log.events()) seen += "\n  " + e;
          unsettled.push_back(way.name + " never settled; the view saw:" + seen);
        }
      }
      last_url = on_main(shell, [&shell, &kind] { return shell.current_url(kind.label).value_or(""); });
      gui::keep_shot(gui::grab_screen(g_x->display.name()), "refused-" + kind.label);
      on_main(shell, [&shell, &log, &kind] {
        log.detach();
        shell.destroy(kind.label);  // the next run looks for its own private view
        return true;
      });
    });

    for (const auto& u : unsettled) ADD_FAILURE() << u;
    for (const auto& way : refused_ways())
      EXPECT_EQ(site_hits("check.risk.example", "/frame?" + way.name), 1u) << way.name << ": the frame did not load";
    for (const auto& r : site_.requests()) {
      std::string host = r.header("Host").value_or("");
      host = host.substr(0, host.find(':'));
      EXPECT_FALSE(host == "check.risk.example" && r.path() != "/frame")
          << "the refused host got " << r.method << " " << r.target << (r.body.empty() ? "" : " with " + r.body);
    }
    EXPECT_EQ(proxy_.plain_requests(), std::vector<std::string>{}) << "plain http left the window";
    // The window stayed on the page that tried to leave, without an error page.
    EXPECT_EQ(last_url, "https://www.pellow.example/case/" + refused_ways().back().name);
  }
}

namespace {

// The notice windows on screen: title, heading and text of each. On the main thread.
std::vector<std::array<std::string, 3>> notices() {
  std::vector<std::array<std::string, 3>> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    gchar* heading = nullptr;
    gchar* text = nullptr;
    g_object_get(l->data, "text", &heading, "secondary-text", &text, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    out.push_back({title ? title : "", heading ? heading : "", text ? text : ""});
    g_free(heading);
    g_free(text);
  }
  g_list_free(windows);
  return out;
}

void close_notices() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(windows);
}

}  // namespace

TEST_F(OutsideWindows, AGuardThatCannotLoadKeepsTheWindowFromOpeningAndSaysWhy) {
  // Noise in place of the module: the engine logs that it cannot load it and
  // goes on without it.
  TempDir guard_dir;
  {
    std::ofstream noise(guard_dir / page_guard::kModuleFile, std::ios::binary);
    std::mt19937 random(45);
    for (int i = 0; i < 4096; ++i) noise.put(static_cast<char>(random() & 0xff));
  }
  {
    std::lock_guard g(site_mutex_);
    site_pages_["/im"] = "<!doctype html><title>登录</title>"
                         "<script>location.href = 'https://check.risk.example/refused/first';</script>";
  }
  const std::vector<Kind> kinds = outside_kinds();
  fakes::FakeGateway gw;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    site_.clear_requests();
    std::vector<std::array<std::string, 3>> seen;
    bool window_left = true;
    run(
        outside_settings(gw),
        [&](WebKitShell& shell, App& app) {
          (void)kind.open(app);  // the window may go before the opener is done with it
          gui::eventually([&] { return !(seen = on_main(shell, [] { return notices(); })).empty(); },
                          tandrel::testing::kHungWait);
          window_left = on_main(shell, [&shell, &kind] { return shell.has_window(kind.label); });
          gui::keep_shot(gui::grab_screen(g_x->display.name()), "guard-missing-" + kind.label);
          on_main(shell, [] {
            close_notices();
            return true;
          });
        },
        guard_dir.path());

    ASSERT_EQ(seen.size(), 1u) << "no notice told the user why the window did not open";
    EXPECT_EQ(seen[0][0], "Tandrel 提示");
    EXPECT_NE(seen[0][1].find("窗口没有打开"), std::string::npos) << seen[0][1];
    EXPECT_NE(seen[0][2].find("保护外部网页窗口的组件没有响应"), std::string::npos) << seen[0][2];
    EXPECT_FALSE(window_left);
    for (const auto& r : site_.requests())
      ADD_FAILURE() << "the site got " << r.method << " " << r.header("Host").value_or("") << r.target;
    EXPECT_EQ(proxy_.targets(), std::vector<std::string>{}) << "a window reached for the network";
  }
}
