// The seller login monitor: one task per attempt polls the login window's
// cookies, saves two equal valid readings as a shop and verifies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/store.hpp"

namespace tandrel::login {

// The cookies a poll takes: only those on one of `ranked_hosts` (best rank
// first), with a value and not expired; per name the best-ranked host wins,
// and the first one given among equals.
AccountCookies pick_login_cookies(const std::vector<Cookie>& cookies, const std::vector<std::string>& ranked_hosts,
                                  std::int64_t now_ms);

// The waiting message that tells the seller how far the login has got.
std::string waiting_message(const AccountCookies& cookies);

// Reads the login window's cookies through the shell's main thread and picks
// them; a blocking job.
Result<AccountCookies> read_login_cookies(App& app);

// Starts the monitor task of an attempt and returns at once.
void start_login_watch(App& app, std::string attempt, std::string name);

}  // namespace tandrel::login
