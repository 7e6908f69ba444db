// Results and payload field helpers shared by every action handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tandrel {


// A JSON value for the page, or one complete user-facing sentence.
using ActionResult = Result<json>;

inline constexpr std::string_view kAuthRequiredPrefix = "AUTH_REQUIRED: ";
inline constexpr std::string_view kAuthPrefix = "AUTH: ";
inline constexpr std::string_view kRiskPrefix = "RISK: ";


inline ActionResult action_error(std::string text) { return fail(std::move(text)); }

// Milliseconds since the Unix epoch, truncated; 0 before 1970.
// Tests may shift it with set_clock_offset_ms.
std::int64_t now_ms();
void set_clock_offset_ms(std::int64_t offset);
// The current shift; SQL date queries add it so "today" moves with the clock.
std::int64_t clock_offset_ms();
// Pure conversion used by now_ms, exposed so the truncation rules can be tested.
std::int64_t epoch_ms_from_ns(std::int64_t ns_since_epoch);

// The trimmed string member `key` holding 1..limit UTF-8 bytes, or
// "<key> 不能为空且不能超过 <limit> 字节".
Result<std::string> required_str(const json& payload, std::string_view key, std::size_t limit);

}  // namespace tandrel
