#include "core/action.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include "platform/text.hpp"

namespace tandrel {

namespace {
// Process-wide shift of the clock; the harness moves time with it.
std::atomic<std::int64_t> g_clock_offset_ms{0};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}
}  // namespace

std::int64_t epoch_ms_from_ns(std::int64_t ns_since_epoch) {
  if (ns_since_epoch < 0) return 0;
  // Integer division truncates: whole seconds * 1000 + whole remaining milliseconds.
  return ns_since_epoch / 1'000'000;
}

void set_clock_offset_ms(std::int64_t offset) { g_clock_offset_ms.store(offset); }
std::int64_t clock_offset_ms() { return g_clock_offset_ms.load(); }

std::int64_t now_ms() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::int64_t offset = g_clock_offset_ms.load();
  std::int64_t offset_ns;
  if (__builtin_mul_overflow(offset, std::int64_t{1'000'000}, &offset_ns))
    offset_ns = offset > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return epoch_ms_from_ns(saturating_add(static_cast<std::int64_t>(ns), offset_ns));
}

Result<std::string> required_str(const json& payload, std::string_view key, std::size_t limit) {
  std::string trimmed = text::trim(json_str(payload, key));
  if (trimmed.empty() || trimmed.size() > limit)
    return fail(std::string(key) + " 不能为空且不能超过 " + std::to_string(limit) + " 字节");
  return trimmed;
}

}  // namespace tandrel
