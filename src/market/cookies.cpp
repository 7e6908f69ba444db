#include "market/cookies.hpp"

#include <cctype>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tandrel {

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_') return false;
  }
  return true;
}

// No C0 controls, no ";", no DEL and no C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F").
bool valid_value(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == ';' || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < value.size()) {
      unsigned char n = static_cast<unsigned char>(value[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const std::string* find(const AccountCookies& cookies, const char* name) {
  auto it = cookies.find(name);
  return it == cookies.end() ? nullptr : &it->second;
}

bool domain_in_scope(std::string domain, std::string_view web_domain) {
  std::size_t dots = 0;
  while (dots < domain.size() && domain[dots] == '.') ++dots;
  domain.erase(0, dots);
  if (domain.empty()) return true;
  // The setting may carry a leading dot of its own.
  while (!web_domain.empty() && web_domain.front() == '.') web_domain.remove_prefix(1);
  if (domain == web_domain) return true;
  return domain.size() > web_domain.size() &&
         domain.compare(domain.size() - web_domain.size(), web_domain.size(), web_domain) == 0 &&
         domain[domain.size() - web_domain.size() - 1] == '.';
}

Result<AccountCookies> parse_json_list(std::string_view text, std::string_view web_domain) {
  json list = jsonutil::parse_or_discarded(text);
  if (list.is_discarded() || !list.is_array()) return fail("Cookie JSON 格式错误");
  AccountCookies out;
  for (const json& element : list) {
    std::string domain = element.is_object() ? json_str(element, "domain") : std::string();
    if (!domain_in_scope(domain, web_domain)) continue;
    if (!element.is_object() || !element.contains("name") || !element["name"].is_string()) {
      return fail("Cookie 缺少 name");
    }
    if (!element.contains("value") || !element["value"].is_string()) return fail("Cookie 缺少 value");
    out[element["name"].get<std::string>()] = element["value"].get<std::string>();
  }
  return out;
}

Result<AccountCookies> parse_header(std::string_view text) {
  AccountCookies out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (text::trim(part).empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return fail("Cookie 格式错误");
    out[text::trim(part.substr(0, eq))] = text::trim(part.substr(eq + 1));
  }
  return out;
}

}  // namespace

Status validate_cookies(const AccountCookies& cookies) {
  for (const auto& [name, value] : cookies) {
    if (!valid_name(name) || !valid_value(value)) return fail(std::string(kCookieInvalidField));
  }
  const std::string* unb = find(cookies, "unb");
  const std::string* cookie2 = find(cookies, "cookie2");
  const std::string* token = find(cookies, "_m_h5_tk");
  if (!unb || !all_digits(*unb) || !cookie2 || cookie2->empty() || !token || token->empty()) {
    return fail(std::string(kCookieMissingRequired));
  }
  return {};
}

bool set_cookie_value_usable(std::string_view header_value) {
  for (unsigned char c : header_value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

void merge_set_cookies(AccountCookies& cookies, std::string_view header_value) {
  std::string_view pair = header_value.substr(0, header_value.find(';'));
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  std::string name = text::trim(pair.substr(0, eq));
  // The map is validated at every save: one pair it could never hold would
  // make every later save of the shop fail, renewed tokens included.
  if (!valid_name(name)) return;
  std::string_view raw_value = pair.substr(eq + 1);

  const std::string lowered = text::ascii_lower(header_value);
  if (lowered.find("max-age=0") != std::string::npos || raw_value.empty()) {
    cookies.erase(name);
    return;
  }
  std::string value = text::trim(raw_value);
  if (!valid_value(value)) return;
  cookies[name] = std::move(value);
}

Result<AccountCookies> parse_cookie_input(std::string_view text, std::string_view web_domain) {
  if (text.size() > kCookieInputLimit) return fail("Cookie 内容过长");
  std::string trimmed = text::trim(text);
  auto parsed = (!trimmed.empty() && trimmed.front() == '[') ? parse_json_list(text, web_domain)
                                                             : parse_header(text);
  if (!parsed) return parsed;
  if (auto valid = validate_cookies(*parsed); !valid) return valid.failure();
  return parsed;
}

std::string cookie_header(const AccountCookies& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string cookies_json_text(const AccountCookies& cookies) {
  json object = json::object();
  for (const auto& [name, value] : cookies) object[name] = value;
  return jsonutil::canonical(object);
}

}  // namespace tandrel
