// Checks shared by the forum, banner and release routes: bounded texts and
// ids that stay one path segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.hpp"

namespace tandrel::backend {

// A text trimmed of white space holding 1..max characters (min 0 allows empty).
std::optional<std::string> bounded_text(const json& value, std::size_t max_chars, std::size_t min_chars = 1);
// 1..160 bytes of 0-9 A-Z a-z _ . : @ -, neither "." nor "..".
bool valid_record_id(std::string_view id);
// A whole non-negative number within 63 bits, as JSON holds it.
std::optional<std::int64_t> whole_number(const json& value);
// A decimal text of 1..18 digits.
std::optional<std::int64_t> decimal(std::string_view text);
// The member `key` of an object, null when missing.
json member(const json& object, std::string_view key);

}  // namespace tandrel::backend
