#include "core/action.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include "platform/text.hpp"

namespace tandrel {

namespace {
// Process-wide shift of the clock; the harness moves time with it.
std::atomic<std::int64_t> g_clock_offset_ms{0};
// Moves the wall clock alone, as setting the system time does.
std::atomic<std::int64_t> g_wall_jump_ms{0};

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
  std::int64_t offset = saturating_add(g_clock_offset_ms.load(), g_wall_jump_ms.load());
  std::int64_t offset_ns;
  if (__builtin_mul_overflow(offset, std::int64_t{1'000'000}, &offset_ns))
    offset_ns = offset > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return epoch_ms_from_ns(saturating_add(static_cast<std::int64_t>(ns), offset_ns));
}

void set_wall_clock_jump_ms(std::int64_t jump) { g_wall_jump_ms.store(jump); }

std::int64_t monotonic_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return saturating_add(static_cast<std::int64_t>(ms), g_clock_offset_ms.load());
}

Result<std::string> required_str(const json& payload, std::string_view key, std::size_t limit) {
  std::string trimmed = text::trim(json_str(payload, key));
  if (trimmed.empty() || trimmed.size() > limit)
    return fail(std::string(key) + " 不能为空且不能超过 " + std::to_string(limit) + " 字节");
  return trimmed;
}

namespace {
// Numbers compare by value: the page's copy went through a JavaScript number.
bool same_field(const json& stored, const json& sent) {
  if (stored.is_number() && sent.is_number()) {
    auto a = jsonutil::as_int64(stored);
    auto b = jsonutil::as_int64(sent);
    if (a && b) return *a == *b;
    return stored.get<double>() == sent.get<double>();
  }
  return jsonutil::same(stored, sent);
}
}  // namespace

Status check_base(const json* stored, const json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("base");
  if (it == payload.end()) return {};
  const json& base = *it;
  if (base.is_null()) {
    if (stored) return fail(std::string(kStaleRecord));
    return {};
  }
  if (base.is_object() && !stored) return fail(std::string(kDeletedRecord));
  if (!base.is_object() || !stored->is_object()) return fail(std::string(kStaleRecord));
  static const json kNull;
  for (const auto& [key, sent] : base.items()) {
    auto found = stored->find(key);
    if (!same_field(found == stored->end() ? kNull : *found, sent)) return fail(std::string(kStaleRecord));
  }
  return {};
}

}  // namespace tandrel
