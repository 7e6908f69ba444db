// Unicode text helpers: White_Space trim, UTF-8 counts and safe cuts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel::text {

// True for every code point with the Unicode White_Space property.
bool is_white_space(char32_t cp);
// Trims White_Space code points at both ends (invalid UTF-8 is kept as is).
std::string trim(std::string_view s);
// Number of code points (each invalid byte counts as one).
std::size_t code_points(std::string_view s);
// The first `max_code_points` code points; never splits one.
std::string cut_code_points(std::string_view s, std::size_t max_code_points);
// At most `max_bytes` bytes, shortened to the last whole code point.
std::string cut_bytes(std::string_view s, std::size_t max_bytes);
// Full Unicode lower-casing (ICU), for case-insensitive matching.
std::string to_lower(std::string_view s);
bool valid_utf8(std::string_view s);
// ASCII-only case folding, independent of the process locale (protocol
// tokens: schemes, header names, cookie attributes).
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tandrel::text
