// In-process environment for the dispatcher and the window actions: a store on
// a temporary file, the test shell with its main window, the shared state
// objects registered as start-up registers them, and a call that runs one
// request through dispatch_request to its end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "maker/cloud.hpp"
#include "app/dispatch.hpp"
#include "support/store_access.hpp"
#include "fakes/test_shell.hpp"
#include "market/login.hpp"
#include "maker/product_auth.hpp"
#include "core/raw_json.hpp"
#include "core/service.hpp"
#include "core/store.hpp"
#include "support/harness.hpp"
#include "support/offline.hpp"
#include "support/session.hpp"
#include "app/windows.hpp"

namespace tandrel::testing {

inline constexpr const char* kAppPage = "tandrel://localhost/index.html";

class DispatchEnv : public StoreAccess {
 public:
  // signed_in: a valid app-account session is stored before the store opens.
  // settings: the App's settings (peers on loopback); no backend by default.
  explicit DispatchEnv(bool signed_in = true, Settings settings = offline_settings())
      : DispatchEnv(signed_in ? std::optional<SeededSession>(SeededSession{}) : std::nullopt, std::move(settings)) {}
  // Signed in with a given session (a backend's own token and user, say).
  DispatchEnv(std::optional<SeededSession> session, Settings settings) : shell_(dir_.path(), dir_.path()) {
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    const std::string path = dir_ / "assistant.sqlite3";
    if (session) user_ = seed_signed_in_session(path, std::move(*session)).user_id;
    auto db = open_store(path);
    if (!db) throw std::runtime_error(db.error());
    HttpOptions http;
    http.timeout_ms = settings.http_timeout_ms;
    app_ = std::make_unique<App>(shell_, std::move(settings), runtime_);
    app_->manage(cloud::initial_cloud_status());
    app_->manage(std::make_shared<product_auth::Auth>());
    app_->manage(std::make_shared<login::Monitor>());
    app_->manage(std::make_shared<windows::Windows>());
    app_->manage(std::make_shared<service::State>(std::make_shared<HttpClient>(std::move(http)), std::move(*db)));
    shell_.set_observer([this](const json& line) {
      std::lock_guard g(lines_mutex_);
      lines_.push_back(line);
    });
    WindowSpec main;
    main.label = "main";
    main.url = kAppPage;
    main.bridge = true;
    shell_.add_window(main);
  }
  ~DispatchEnv() {
    runtime_.stop();
    shell_.stop();
  }

  App& app() { return *app_; }
  fakes::TestShell& shell() { return shell_; }
  service::State& state() { return app_->state<service::State>(); }
  windows::Windows& registry() { return app_->state<windows::Windows>(); }
  const std::string& user() const { return user_; }

  // One request as the page sends it; a wrapped reply comes back parsed.
  ActionResult call(const std::string& action, json payload = json::object(), const std::string& label = "main",
                    std::optional<std::string> url = std::string(kAppPage)) {
    std::promise<ActionResult> done;
    auto future = done.get_future();
    auto run = [](App& app, std::promise<ActionResult>& done, std::string label, std::optional<std::string> url,
                  std::string action, json payload) -> Task<void> {
      try {
        done.set_value(co_await dispatch_request(app, std::move(label), std::move(url), std::move(action),
                                                 std::move(payload)));
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    };
    asio::co_spawn(runtime_.workers(), run(*app_, done, label, std::move(url), action, std::move(payload)),
                   asio::detached);
    ActionResult r = future.get();
    if (r && raw_json::is_raw(*r)) return raw_json::to_value(*r);
    return r;
  }

  // Shell operations and events reported so far; clears the list.
  std::vector<json> take_lines() {
    shell_.run_main([] {});  // let queued main-thread work report first
    std::lock_guard g(lines_mutex_);
    return std::exchange(lines_, {});
  }
  static std::vector<json> events(const std::vector<json>& lines, const std::string& name) {
    std::vector<json> out;
    for (const auto& l : lines)
      if (l.value("event", "") == name) out.push_back(l);
    return out;
  }
  static std::vector<json> ops(const std::vector<json>& lines, const std::string& op) {
    std::vector<json> out;
    for (const auto& l : lines)
      if (l.value("shell", "") == op) out.push_back(l);
    return out;
  }

  void seed_shop(const std::string& id, const std::string& name = "小店", const std::string& mode = "demo") {
    put("accounts", id, id, {{"id", id}, {"accountId", id}, {"name", name}, {"mode", mode}, {"status", "online"}});
  }
  void seed_session(const std::string& shop, const std::string& id, const std::string& buyer = "买家甲") {
    put("sessions", shop, id,
        {{"id", id}, {"accountId", shop}, {"buyer", buyer}, {"buyerId", "42"}, {"unread", 2}, {"lastText", "在吗"}});
  }
  // Direct store access for seeding and inspection (with_db, put, find).
  StoreMutex& store_mutex() override { return state().store(); }

  // Registers a standalone window bound to a shop, as window_open leaves it.
  std::string open_bound_window(const std::string& shop, const std::string& session = "") {
    auto label = windows::chat_window_label(shop, session);
    registry().insert(label, windows::WindowBinding{shop, session});
    WindowSpec spec;
    spec.label = label;
    spec.url = kAppPage;
    spec.bridge = true;
    shell_.add_window(spec);
    shell_.run_main([&] { shell_.on_destroyed(label, [this, label] { windows::on_window_destroyed(*app_, label); }); });
    return label;
  }

 private:
  TempDir dir_;  // declared first: removed after everything that uses it
  std::string user_;
  Runtime runtime_{2, 2};
  fakes::TestShell shell_;
  std::unique_ptr<App> app_;
  std::mutex lines_mutex_;
  std::vector<json> lines_;
};

}  // namespace tandrel::testing
