/*
 * Decides which addresses the sign-in window may visit and runs that window on the main thread.
 * The authorization address is checked before opening; afterwards each navigation is classified as
 * refused, allowed or returned. A return hides the window and brings "main" forward, and the load
 * hook then announces the backend page. The window is hidden rather than destroyed at that point
 * because polling takes a missing window for a cancelled sign-in.
 */
#include "maker/sign_in_window.hpp"

#include <algorithm>

namespace tandrel::product_auth {

namespace {

// Leaves the host open, so each caller must compare it as well.
bool plain_https(const url::ParsedUrl& u) {
  return u.scheme == "https" && u.username.empty() && u.password.empty() && !u.port;
}

}  // namespace

Result<url::ParsedUrl> check_authorization_url(const Settings& settings, std::string_view text) {
  // Any absolute address parses; only the tenant's https page is trusted.
  auto parsed = url::parse(text);
  if (!parsed) return fail("登录地址无效");
  // Host and path must match exactly. The query is not compared, so it may carry the request's
  // parameters.
  if (!plain_https(*parsed) || parsed->host != settings.tenant_host || parsed->path != "/oidc/auth" ||
      parsed->fragment)
    return fail("登录地址不受信任");
  return std::move(*parsed);
}

bool on_backend(const Settings& settings, std::string_view text) {
  auto page = url::parse_http_url(text);
  auto backend = url::parse_http_url(settings.backend_base_url);
  if (!page || !backend) return false;
  // Ports are compared as parsed, so a backend on its own local port matches only that port. A
  // user name or password rules the page out even when the rest agrees.
  return page->scheme == backend->scheme && page->host == backend->host && page->port == backend->port &&
         page->username.empty() && page->password.empty();
}

Navigation classify_navigation(const Settings& settings, std::string_view text) {
  auto u = url::parse_http_url(text);
  if (!u || !u->username.empty() || !u->password.empty()) return Navigation::kRefuse;
  // The return rule compares scheme, host and port with the configured backend,
  // which may be a plain-http stand-in on a local port.
  if (on_backend(settings, text) && u->path == kReturnPath) return Navigation::kReturned;
  if (!plain_https(*u)) return Navigation::kRefuse;
  if (u->host == settings.tenant_host) return Navigation::kAllow;
  const auto& wechat = settings.wechat_hosts;
  // Whole host names are compared, so a subdomain of a listed host is refused unless it is listed
  // itself.
  if (std::find(wechat.begin(), wechat.end(), *u->host) != wechat.end()) return Navigation::kAllow;
  return Navigation::kRefuse;
}

bool on_product_login_navigation(Shell& shell, const Settings& settings, const std::string& url) {
  switch (classify_navigation(settings, url)) {
    case Navigation::kAllow:
      return true;
    case Navigation::kReturned: {
      const std::string label(kSignInLabel);
      if (shell.has_window(label)) shell.hide(label);
      if (shell.has_window("main")) shell.focus("main");
      // The return is let through so that the backend page loads and the load hook can fire.
      return true;
    }
    case Navigation::kRefuse:
      break;
  }
  return false;
}

SiteRule sign_in_rule(const Settings& settings) {
  SiteRule rule;
  rule.domains.push_back("https://" + settings.tenant_host);
  for (const auto& host : settings.wechat_hosts) rule.domains.push_back("https://" + host);
  // Built from the configured backend with its own path, query and fragment replaced, so just the
  // return address is listed and not the whole backend. A base address that does not parse adds no
  // entry.
  if (auto backend = url::parse_http_url(settings.backend_base_url)) {
    backend->path = std::string(kReturnPath);
    backend->query.reset();
    backend->fragment.reset();
    rule.domains.push_back(backend->href());
  }
  return rule;
}

void on_product_login_page(Shell& shell, const Settings& settings, const std::string& url) {
  // Matches any page on the backend, not just the return path, and tells all windows.
  if (on_backend(settings, url)) shell.emit_all(std::string(kReturnedEvent), json::object());
}

// The settings are copied into the hooks, which outlive this coroutine.
Task<bool> open_product_login_window(App& app, std::string url) {
  Shell& shell = app.shell();
  const Settings settings = app.settings();
  co_return co_await app.main([&shell, settings, url = std::move(url)] {
    const std::string label(kSignInLabel);
    // A leftover window from an earlier attempt goes first, since the label identifies the window
    // everywhere here.
    if (shell.has_window(label)) shell.destroy(label);
    WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = std::string(kSignInTitle);
    spec.width = 460;
    spec.height = 650;
    spec.bridge = false;
    spec.ephemeral = true;
    // The password is typed here: no request of its page leaves for an address the filter refuses.
    spec.top_rule = sign_in_rule(settings);
    // The hooks are attached by label, so the window has to exist first; the top rule is already
    // part of the spec it is created with.
    if (!shell.create_window(spec)) return false;
    Shell* s = &shell;
    shell.set_navigation_filter(label, [s, settings](const std::string& to) {
      return on_product_login_navigation(*s, settings, to);
    });
    shell.set_new_window_handler(label, [](const std::string&) { return false; });
    shell.set_load_hook(label, [s, settings](const std::string& page) { on_product_login_page(*s, settings, page); });
    return true;
  });
}

Task<void> close_product_login_window(App& app) {
  Shell& shell = app.shell();
  co_await app.main([&shell] {
    const std::string label(kSignInLabel);
    if (shell.has_window(label)) shell.destroy(label);
  });
}

Task<bool> product_login_window_open(App& app) {
  Shell& shell = app.shell();
  co_return co_await app.main([&shell] { return shell.has_window(std::string(kSignInLabel)); });
}

}  // namespace tandrel::product_auth
