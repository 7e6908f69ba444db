#include "market/login_window.hpp"

#include "platform/site_rule.hpp"

namespace tandrel::login {

bool allow_login_navigation(const std::vector<std::string>& login_domains, std::string_view url) {
  return SiteRule{login_domains}.allows(url);
}

WindowSpec login_window_spec(const Settings& settings) {
  WindowSpec spec;
  spec.label = std::string(kLoginWindowLabel);
  spec.url = settings.web_origin + "/im";
  spec.title = "登录Pellow · 扫码后自动识别，无需返回点击";
  spec.width = 1120;
  spec.height = 800;
  spec.ephemeral = true;
  spec.bridge = false;
  spec.top_rule = SiteRule{settings.login_domains};
  return spec;
}

void on_login_window_destroyed(App& app) {
  auto snap = login_snapshot(app.state<Monitor>());
  if (!snap) return;
  if (snap->phase != kWaiting) return;
  emit_login_status(app, snap->attempt, kCancelled, "登录窗口已关闭，自动检测已停止");
}

namespace {

Task<void> focus_login_window(App& app) {
  Shell& shell = app.shell();
  co_await app.main([&shell] { shell.focus(std::string(kLoginWindowLabel)); });
}

// Builds the window with its filter, new-window refusal and destroy listener.
Task<bool> build_login_window(App& app) {
  Shell& shell = app.shell();
  const WindowSpec spec = login_window_spec(app.settings());
  const std::vector<std::string> domains = app.settings().login_domains;
  App* app_ptr = &app;
  co_return co_await app.main([&shell, &spec, &domains, app_ptr] {
    if (!shell.create_window(spec)) return false;
    const std::string& label = spec.label;
    shell.set_navigation_filter(label,
                                [domains](const std::string& url) { return allow_login_navigation(domains, url); });
    shell.set_new_window_handler(label, [](const std::string&) { return false; });
    shell.on_destroyed(label, [app_ptr] { on_login_window_destroyed(*app_ptr); });
    return true;
  });
}

}  // namespace

Task<Result<LoginStatus>> open_login_window(App& app, std::string name, WatchStarter start_watch) {
  auto& monitor = app.state<Monitor>();
  // Two begins at once must not both find no window and build two.
  auto guard = co_await monitor.window_guard().lock();
  Shell& shell = app.shell();
  const bool exists = co_await app.main([&shell] { return shell.has_window(std::string(kLoginWindowLabel)); });

  if (!exists) {
    auto attempt = begin_login_attempt(monitor);
    if (!attempt) co_return attempt.failure();
    const bool built = co_await build_login_window(app);
    if (!built) {
      emit_login_status(app, *attempt, kError, "无法打开登录窗口，请重新尝试");
      co_return fail("无法打开登录窗口");
    }
    // The status as begun, before the monitor's first poll can move it on.
    auto begun = login_snapshot(monitor);
    start_watch(app, *attempt, std::move(name));
    co_return begun;
  }

  auto snap = login_snapshot(monitor);
  if (!snap) co_return snap.failure();
  if (is_active_phase(snap->phase)) {
    // The running attempt keeps the note it began with.
    co_await focus_login_window(app);
    co_return std::move(*snap);
  }
  // Idle or finished: a new attempt on whatever page the window shows.
  auto attempt = begin_login_attempt(monitor);
  if (!attempt) co_return attempt.failure();
  auto begun = login_snapshot(monitor);
  start_watch(app, *attempt, std::move(name));
  co_await focus_login_window(app);
  co_return begun;
}

}  // namespace tandrel::login
