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
// The answer to an action that ended by an unexpected exception.
inline constexpr std::string_view kActionFailed = "操作失败，请稍后重试";


inline ActionResult action_error(std::string text) { return fail(std::move(text)); }

// Milliseconds since the Unix epoch, truncated; 0 before 1970.
// Tests may shift it with set_clock_offset_ms.
std::int64_t now_ms();
void set_clock_offset_ms(std::int64_t offset);
// The current shift; SQL date queries add it so "today" moves with the clock.
std::int64_t clock_offset_ms();
// Milliseconds on the monotonic clock, for waits that a change of the system
// time must not end or stretch; set_clock_offset_ms shifts it too.
std::int64_t monotonic_ms();
// Tests: moves now_ms alone, as a change of the system time does.
void set_wall_clock_jump_ms(std::int64_t jump);
// Pure conversion used by now_ms, exposed so the truncation rules can be tested.
std::int64_t epoch_ms_from_ns(std::int64_t ns_since_epoch);

// The trimmed string member `key` holding 1..limit UTF-8 bytes, or
// "<key> 不能为空且不能超过 <limit> 字节".
Result<std::string> required_str(const json& payload, std::string_view key, std::size_t limit);

// What a save gets when the record changed after the form read it.
inline constexpr std::string_view kStaleRecord = "记录已被其他窗口修改，请刷新后重试";
// What it gets when the record was deleted after the form read it: the page
// then offers to keep the typed text as a new record.
inline constexpr std::string_view kDeletedRecord = "记录已被其他窗口删除";

// A save's member "base" holds the stored fields its form was based on. Absent,
// nothing is checked (callers that send none). null: the record must not exist
// yet. An object: the record must exist (else kDeletedRecord) and each member
// equal the stored one (a missing stored member counts as null). Anything else,
// or a mismatch, fails with kStaleRecord. Call it under the store lock that
// also writes the record.
Status check_base(const json* stored, const json& payload);

}  // namespace tandrel
