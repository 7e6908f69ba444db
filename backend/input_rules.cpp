/*
 * Narrows JSON values and plain strings to bounded results and answers none or false for a
 * refusal; a key missing from an object becomes null in member, which bounded_text and
 * whole_number refuse like any wrong type.
 */
#include "input_rules.hpp"

#include "platform/text.hpp"

namespace tandrel::backend {

std::optional<std::string> bounded_text(const json& value, std::size_t max_chars, std::size_t min_chars) {
  if (!value.is_string()) return std::nullopt;
  std::string t = text::trim(value.get<std::string>());
  if (!text::valid_utf8(t)) return std::nullopt;
  // Counted in code points after trimming, so a two-byte letter between spaces counts as 1.
  const std::size_t n = text::code_points(t);
  if (n < min_chars || n > max_chars) return std::nullopt;
  return t;
}

bool valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > 160 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                    c == '.' || c == ':' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::int64_t> whole_number(const json& value) {
  // Tested first because is_number_integer also holds for unsigned values, and one above INT64_MAX
  // would not fit the signed read below.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::int64_t> decimal(std::string_view text) {
  // Eighteen nines stay below INT64_MAX, about 9.22e18, so the loop cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

json member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace tandrel::backend
