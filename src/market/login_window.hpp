// The seller login window: the marketplace's own login page in a private
// window of its own, the actions that open it and read the status, and the
// host test it shares with the official marketplace windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "market/login.hpp"

namespace tandrel::login {

// https only, and a host equal to one of the domains or below one of them.
bool allow_login_navigation(const std::vector<std::string>& login_domains, std::string_view url);

// The login window's settings: label "login", the web origin's "/im",
// private, no page bridge.
WindowSpec login_window_spec(const Settings& settings);

// Starts the monitor task of an attempt and returns at once; the monitor saves
// shops, so the caller above hands it in.
using WatchStarter = void (*)(App& app, std::string attempt, std::string name);

// login_begin: opens the window and begins an attempt with its monitor, or
// focuses the open window while an attempt is under way.
Task<Result<LoginStatus>> open_login_window(App& app, std::string name, WatchStarter start_watch);

// The login window is gone: an attempt still waiting is cancelled.
void on_login_window_destroyed(App& app);

}  // namespace tandrel::login
