// The official marketplace window in the real WebKitGTK shell under Xvfb: two
// shops' windows load the loopback fake marketplace's chat page (reached
// through a loopback proxy under the marketplace's host name, its test CA
// trusted by each window's own session), each sending only its own shop's cookies.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/dispatch.hpp"
#include "core/shell_config.hpp"
#include "core/startup.hpp"
#include "core/store.hpp"
#include "fakes/connect_proxy.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/webkit_shell.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using tandrel::testing::TempDir;

namespace {

// Passed to the dispatcher as the address of the calling page, together with the window label
// "main".
constexpr const char* kAppPage = "tandrel://localhost/index.html";

// "a=1; b=2" as a map.
std::map<std::string, std::string> cookie_map(const std::string& header) {
  // For "a=1; b=2" the first part is "a=1" and the next search starts after the semicolon, giving
  // " b=2", whose leading space is then removed.
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    // Splits at the first equals sign, so a value may contain more of them. A part without one is
    // dropped, and a repeated name keeps its last value.
    auto eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(OfficialWindowWebKit, EachShopsWindowSendsItsOwnCookies) {
  if (!gui::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  gui::Display display;
  display.start();
  TempDir home;
  // The environment has to be set before GTK starts, because the display and the user directories
  // are looked up from it. The temporary home also keeps the test out of the real user's profile.
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  fakes::HttpServer::Options site_options;
  site_options.tls = true;
  site_options.hostnames = {"www.pellow.example"};
  fakes::HttpServer site(
      [](const fakes::RecordedRequest&) {
        return fakes::Reply::text(200, "<!doctype html><title>Pellow</title><h1>消息</h1>", "text/html; charset=utf-8");
      },
      site_options);
  fakes::ConnectProxy proxy(site.port());

  // Two live shops with their stored logins, and a signed-in app account.
  const std::map<std::string, AccountCookies> shops = {
      {"live-1001", {{"_m_h5_tk", "tk1_1"}, {"_tb_token_", "tb1"}, {"cookie2", "jar-1"}, {"unb", "1001"}}},
      {"live-1002", {{"_m_h5_tk", "tk2_1"}, {"cookie2", "jar-2"}, {"unb", "1002"}}},
  };
  // This is the directory XDG_DATA_HOME names above, plus the same identifier the shell gets
  // below. The records must be in place before setup_app runs.
  const std::string data = home / "data" + "/" + std::string(kAppIdentifier);
  std::filesystem::create_directories(data);
  tandrel::testing::seed_signed_in_session(data + "/assistant.sqlite3");
  {
    // The inner scope closes this handle on the store before the app is built.
    auto db = open_store(data + "/assistant.sqlite3");
    ASSERT_TRUE(db);
    for (const auto& [id, cookies] : shops) {
      ASSERT_TRUE(put_record(*db, "accounts", id, id,
                             {{"id", id}, {"accountId", id}, {"mode", "live"}, {"name", id}, {"status", "online"}}));
      ASSERT_TRUE(store_credentials(*db, id, cookies));
    }
  }

  // Unlike gtk_init, this returns false when the display cannot be opened, so the test fails
  // instead of the process exiting.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WebKitShell::Options options;
  options.app_identifier = std::string(kAppIdentifier);
  options.app_scheme = std::string(kAppScheme);
  options.app_origin = std::string(kAppOrigin);
  options.index_path = std::string(shell_config::kIndexPath);
  options.is_app_url = [](std::string_view url) { return shell_config::is_app_url(url); };
  // No app files are served: the test calls the actions directly and needs no page of the app
  // itself.
  options.find_file = [](const std::string&) -> std::optional<WebKitShell::ServedFile> { return std::nullopt; };
  options.outside_proxy = proxy.url();
  options.outside_ca_file = fakes::TestCa::shared().ca_file();
  auto built = WebKitShell::create(options);
  ASSERT_TRUE(built) << built.error();
  WebKitShell& shell = **built;
  Runtime runtime;
  // Declared after the shell and the runtime it is given, so it is destroyed before them.
  App app(shell, Settings{}, runtime);
  ASSERT_TRUE(setup_app(app));

  // Runs an action as the main window would and blocks until it answers. Call it from the driver
  // thread, since waiting on the main thread would hold up the GTK loop.
  auto call = [&](const std::string& action, json payload) {
    auto done = std::make_shared<std::promise<ActionResult>>();
    auto future = done->get_future();
    // Captures nothing on purpose: a coroutine lambda's captures live in the closure, which is
    // gone once call returns, while its parameters are kept in the coroutine frame. The app is
    // passed by reference and must outlive the work.
    auto run = [](App& app, std::shared_ptr<std::promise<ActionResult>> done, std::string action,
                  json payload) -> Task<void> {
      done->set_value(co_await dispatch_request(app, "main", std::string(kAppPage), action, std::move(payload)));
    };
    asio::co_spawn(runtime.workers(), run(app, done, action, std::move(payload)), asio::detached);
    return future.get();
  };
  // The chat-page request that carries this shop's unb, once it came.
  auto page_request = [&](const std::string& unb) -> std::optional<fakes::RecordedRequest> {
    for (const auto& r : site.requests())
      if (r.path() == "/im" && cookie_map(r.header("Cookie").value_or("")).count("unb") &&
          cookie_map(*r.header("Cookie")).at("unb") == unb)
        return r;
    return std::nullopt;
  };

  // Both containers are written by the driver thread and read here only after join, so they need
  // no lock.
  std::vector<std::string> failures;
  std::map<std::string, std::string> urls;
  std::thread driver([&] {
    for (const auto& [id, cookies] : shops) {
      auto r = call("official_open", {{"accountId", id}});
      if (!r) failures.push_back(id + ": " + r.error());
      const std::string unb = cookies.at("unb");
      // What counts is the request reaching the site with the shop's cookies, not the answer of
      // the action, so this polls for up to 30 seconds per shop.
      if (!gui::eventually([&] { return page_request(unb).has_value(); }, std::chrono::seconds(30)))
        failures.push_back(id + ": the chat page never came with its cookies");
    }
    // Held through a shared pointer because a promise cannot be copied, whereas the lambda holding
    // it then can.
    auto read_urls = std::make_shared<std::promise<std::map<std::string, std::string>>>();
    // GTK widgets belong to the main thread, so the window addresses are read there and handed
    // back through the promise.
    shell.post_main([&shell, &shops, read_urls] {
      std::map<std::string, std::string> out;
      for (const auto& [id, _] : shops) out[id] = shell.current_url("official-" + id).value_or("");
      read_urls->set_value(out);
    });
    urls = read_urls->get_future().get();
    // Quit is posted only after the addresses have arrived. If the loop ended first, the read
    // might never run and get() would wait forever.
    shell.post_main([&shell] { shell.quit(); });
  });
  // Blocks until the driver posts quit. Joining next makes the driver's results readable here, and
  // the workers stop only once no more actions can be started.
  shell.run();
  driver.join();
  runtime.stop();

  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (const auto& [id, cookies] : shops) {
    EXPECT_EQ(urls[id], "https://www.pellow.example/im") << id;
    // Every request of a shop's window carries exactly that shop's map.
    for (const auto& r : site.requests()) {
      auto sent = cookie_map(r.header("Cookie").value_or(""));
      // Compares the whole map, not just unb. Only the first shop has _tb_token_, so that cookie
      // turning up in the second shop's requests would fail here.
      if (sent.count("unb") && sent.at("unb") == cookies.at("unb")) EXPECT_EQ(sent, cookies) << id;
    }
    // The loop above also passes when no request matches, so the page request itself is required
    // as well.
    EXPECT_TRUE(page_request(cookies.at("unb"))) << id;
  }
  // Each tunnel must have been asked for by host name. An empty list would pass this loop, hence
  // the check after it.
  for (const auto& target : proxy.targets()) EXPECT_EQ(target, "www.pellow.example:443");
  EXPECT_FALSE(proxy.targets().empty());
}
