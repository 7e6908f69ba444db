// Canonical JSON: compact, keys in byte order at every depth, raw UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tandrel::jsonutil {

// nlohmann::json keeps object keys sorted, so dump() is already canonical;
// invalid UTF-8 is replaced instead of throwing.
std::string canonical(const json& value);
// Parses text; the failure is the reader's display text.
Result<json> parse(std::string_view text);
// Request text from a page: every \u escape of an unpaired UTF-16 surrogate
// becomes U+FFFD first (as browsers make such strings well formed), so a text
// cut inside an emoji does not make the whole request unreadable.
std::string replace_lone_surrogates(std::string_view text);
// parse() after replace_lone_surrogates(); the one reader of both request doors.
Result<json> parse_request(std::string_view text);
// Equality by canonical text (1 and 1.0 differ).
bool same(const json& a, const json& b);
// The one "is this an int64" rule: integer-typed, or a float with no fraction within range.
std::optional<std::int64_t> as_int64(const json& value);
// Member `key` as int64 (see as_int64), or nullopt.
std::optional<std::int64_t> int_member(const json& object, std::string_view key);

}  // namespace tandrel::jsonutil

namespace tandrel {

// The string member `key`, or the empty text for anything else.
const std::string& json_str(const json& value, std::string_view key);

}  // namespace tandrel
