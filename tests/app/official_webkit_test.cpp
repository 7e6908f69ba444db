// Outside windows in the real WebKitGTK shell under Xvfb, against the loopback
// fake marketplace (reached through a loopback proxy under the marketplace's
// host names, its test CA trusted by each window's own session): official
// windows send only their own shop's cookies, and a login that the site sets
// in the login window becomes a verified shop.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <mutex>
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
#include "market/login.hpp"
#include "platform/webkit_shell.hpp"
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
  void run(Settings settings, const std::function<void(WebKitShell&, App&)>& drive) {
    WebKitShell::Options options;
    options.app_identifier = std::string(kAppIdentifier);
    options.app_scheme = std::string(kAppScheme);
    options.app_origin = std::string(kAppOrigin);
    options.index_path = std::string(shell_config::kIndexPath);
    options.is_app_url = [](std::string_view url) { return shell_config::is_app_url(url); };
    options.find_file = [](const std::string&) -> std::optional<WebKitShell::ServedFile> { return std::nullopt; };
    options.outside_proxy = proxy_.url();
    options.outside_ca_file = fakes::TestCa::shared().ca_file();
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

  template <class F>
  static auto on_main(WebKitShell& shell, F fn) {
    auto done = std::make_shared<std::promise<decltype(fn())>>();
    shell.post_main([done, fn] { done->set_value(fn()); });
    return done->get_future().get();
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
  fakes::HttpServer site_{[this](const fakes::RecordedRequest& r) {
                            std::lock_guard g(site_mutex_);
                            auto page = site_pages_.find(r.target);
                            auto reply = fakes::Reply::text(
                                200,
                                page != site_pages_.end() ? page->second
                                                          : "<!doctype html><title>Pellow</title><h1>消息</h1>",
                                "text/html; charset=utf-8");
                            reply.headers = site_cookies_;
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
  run(Settings{}, [&](WebKitShell& shell, App& app) {
    for (const auto& [id, cookies] : shops) {
      auto r = call(app, "official_open", {{"accountId", id}});
      if (!r) failures.push_back(id + ": " + r.error());
      const std::string unb = cookies.at("unb");
      if (!gui::eventually([&] { return !page_requests(unb).empty(); }, std::chrono::seconds(60)))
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
        std::chrono::seconds(90));  // a loaded machine (a full parallel test run) is slow to load the page
    if (auto s = login::login_snapshot(app.state<login::Monitor>())) final_status = *s;
    gui::eventually([&] { return !on_main(shell, [&shell] { return shell.has_window("login"); }); },
                    std::chrono::seconds(60));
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
    gui::eventually([&] { return site_hits("www.pellow.example", "/im?stayed=1") > 0; }, std::chrono::seconds(90));
    gui::eventually(
        [&] {
          url = on_main(shell, [&shell] { return shell.current_url("login").value_or(""); });
          return url == "https://www.pellow.example/im?stayed=1";
        },
        std::chrono::seconds(30));
  });

  EXPECT_EQ(site_hits("check.risk.example", "/frame"), 1u);
  EXPECT_EQ(site_hits("www.pellow.example", "/im?framed=1"), 1u) << "the frame's script never ran";
  EXPECT_EQ(url, "https://www.pellow.example/im?stayed=1");
  EXPECT_EQ(site_hits("check.risk.example", "/top-shown"), 0u) << "the window went to the refused host";
}
