// The app-account sign-in window "product-login": the check of the address it
// may open, its navigation filter (identity service and WeChat hosts only, and
// the backend's return path), the page-load hook that tells the pages the
// sign-in came back, and opening and destroying it.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/config.hpp"
#include "platform/site_rule.hpp"
#include "platform/url.hpp"

namespace tandrel::product_auth {

inline constexpr std::string_view kSignInLabel = "product-login";
inline constexpr std::string_view kSignInTitle = "微信扫码登录 · Tandrel";
inline constexpr std::string_view kReturnPath = "/v1/auth/callback";
inline constexpr std::string_view kReturnedEvent = "product-login-returned";

// "登录地址无效" when it does not parse; "登录地址不受信任" unless it is
// https on exactly the tenant host, no port, no user or password, the path
// "/oidc/auth" and no fragment.
Result<url::ParsedUrl> check_authorization_url(const Settings& settings, std::string_view text);

// Whether the sign-in window may go to `url`. The backend's return path is
// told apart (it hides the window and focuses "main"); the caller does that.
enum class Navigation { kRefuse, kAllow, kReturned };
Navigation classify_navigation(const Settings& settings, std::string_view url);
// A page on the backend (same scheme, host and port as backend_base_url).
bool on_backend(const Settings& settings, std::string_view url);

// The rule the guard of the window's web process keeps its top page to: the
// filter's hosts (https, default port) and the backend's return address.
SiteRule sign_in_rule(const Settings& settings);

// Main thread: the filter, hooks and window of a sign-in on `url`.
bool on_product_login_navigation(Shell& shell, const Settings& settings, const std::string& url);
void on_product_login_page(Shell& shell, const Settings& settings, const std::string& url);

// Destroys an open sign-in window and opens a new one; false when the shell
// could not build it.
Task<bool> open_product_login_window(App& app, std::string url);
// Destroys the window when it exists; nothing otherwise.
Task<void> close_product_login_window(App& app);
Task<bool> product_login_window_open(App& app);

}  // namespace tandrel::product_auth
