#include "app/official_window.hpp"

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "app/windows.hpp"
#include "desk/shops.hpp"
#include "market/login_window.hpp"

namespace tandrel::official {

namespace {

constexpr std::string_view kBlank = "about:blank";

// Sets the cookies on the window's web view and resumes once it answered.
Task<Status> set_window_cookies(App& app, std::string label, std::vector<Cookie> cookies) {
  Shell* shell = &app.shell();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      [shell, label = std::move(label), cookies = std::move(cookies)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        shell->post_main([shell, label, cookies, h, work]() mutable {
          shell->set_cookies(label, std::move(cookies), [h, work](Status st) {
            asio::dispatch(work.get_executor(), [h, st = std::move(st)]() mutable { std::move(*h)(std::move(st)); });
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

std::string official_window_label(std::string_view account_id) { return "official-" + std::string(account_id); }

bool allow_official_navigation(const std::vector<std::string>& login_domains, std::string_view url) {
  if (url == kBlank) return true;
  return login::allow_login_navigation(login_domains, url);
}

std::vector<Cookie> official_cookies(const AccountCookies& cookies, std::string_view web_domain) {
  while (web_domain.starts_with('.')) web_domain.remove_prefix(1);
  const std::string domain = "." + std::string(web_domain);
  std::vector<Cookie> out;
  for (const auto& [name, value] : cookies) {
    Cookie c;
    c.name = name;
    c.value = value;
    c.domain = domain;
    c.path = "/";
    c.http_only = name == "cookie2" || name == "_tb_token_";
    out.push_back(std::move(c));
  }
  return out;
}

Task<ActionResult> open_official_window(App& app, service::State& state, json payload) {
  auto account_id = required_str(payload, "accountId", 100);
  if (!account_id) co_return account_id.failure();
  auto shop = desk::load_account(state, *account_id);
  if (!shop) co_return shop.failure();
  if (json_str(*shop, "mode") == "demo") co_return fail("演示账号没有真实Pellow登录状态，请先添加账号");

  const std::string label = official_window_label(*account_id);
  // Two opens of the same shop must not both build the window.
  auto guard_mutex = app.state<windows::Windows>().open_guard(label);
  auto guard = co_await guard_mutex->lock();
  Shell& shell = app.shell();
  const bool focused = co_await app.main([&shell, &label] {
    if (!shell.has_window(label)) return false;
    shell.focus(label);
    return true;
  });
  if (focused) co_return json{{"ok", true}};

  auto cookies = desk::load_account_cookies(state, *account_id);
  if (!cookies) co_return cookies.failure();

  WindowSpec spec;
  spec.label = label;
  spec.url = std::string(kBlank);
  spec.title = json_str(*shop, "name") + " · Pellow官方窗口";
  spec.width = 1180;
  spec.height = 850;
  spec.ephemeral = true;
  spec.bridge = false;
  const std::vector<std::string> domains = app.settings().login_domains;
  spec.top_rule = SiteRule{domains};
  const bool built = co_await app.main([&shell, &spec, &domains] {
    if (!shell.create_window(spec)) return false;
    shell.set_navigation_filter(spec.label,
                                [domains](const std::string& url) { return allow_official_navigation(domains, url); });
    shell.set_new_window_handler(spec.label, [](const std::string&) { return false; });
    return true;
  });
  if (!built) co_return fail("无法打开官方窗口");

  auto set = co_await set_window_cookies(app, label, official_cookies(*cookies, app.settings().web_domain));
  if (!set) co_return fail("无法恢复账号登录状态");

  const std::string page = app.settings().web_origin + "/im";
  const bool navigated = co_await app.main([&shell, &label, &page] {
    if (!shell.has_window(label)) return false;
    shell.navigate(label, page);
    return true;
  });
  if (!navigated) co_return fail("无法加载Pellow官方聊天");
  co_return json{{"ok", true}};
}

}  // namespace tandrel::official
