// The official marketplace window of a real shop: the marketplace's own chat
// page in a private window, signed in with the shop's stored cookies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/service.hpp"
#include "core/store.hpp"

namespace tandrel::official {

// "official-" + shop id.
std::string official_window_label(std::string_view account_id);

// "about:blank", else only what the login window may show.
bool allow_official_navigation(const std::vector<std::string>& login_domains, std::string_view url);

// One session cookie per entry, in name order, on the web domain with a
// leading dot; HttpOnly only for the names the marketplace marks so (the
// shell makes every cookie it puts into a window Secure).
std::vector<Cookie> official_cookies(const AccountCookies& cookies, std::string_view web_domain);

// official_open {accountId}: {ok: true}.
Task<ActionResult> open_official_window(App& app, service::State& state, json payload);

}  // namespace tandrel::official
