// A shop's marketplace cookie map: when it is usable, how a reply's
// Set-Cookie values change it, and how pasted cookie text becomes one.
#pragma once

#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/store.hpp"

namespace tandrel {

inline constexpr std::size_t kCookieInputLimit = 64000;

inline constexpr std::string_view kCookieInvalidField = "Cookie 包含无效字段";
inline constexpr std::string_view kCookieMissingRequired = "缺少 unb、cookie2 或 _m_h5_tk，请完成官方网页登录";

// Names: ASCII letters, digits, "-" and "_"; values without control
// characters or ";"; then unb (digits), cookie2 and _m_h5_tk present.
Status validate_cookies(const AccountCookies& cookies);

// True when every byte is visible ASCII or tab; other Set-Cookie values are skipped.
bool set_cookie_value_usable(std::string_view header_value);

// Applies one Set-Cookie header value: stores, replaces or deletes one name.
// Never fails; a value it cannot read, or a pair that validate_cookies would
// refuse, changes nothing.
void merge_set_cookies(AccountCookies& cookies, std::string_view header_value);

// Pasted text, either a Cookie request header or a JSON array of cookie
// objects; list elements outside `web_domain` are skipped. The map is validated.
Result<AccountCookies> parse_cookie_input(std::string_view text, std::string_view web_domain);

// "a=1; b=2" in name order; empty for an empty map.
std::string cookie_header(const AccountCookies& cookies);

// The compact JSON object text of the map, names in order.
std::string cookies_json_text(const AccountCookies& cookies);

}  // namespace tandrel
