/*
 * Reads untrusted-depth JSON text, repairs or shrinks its string escapes, and fetches typed values
 * without throwing on a wrong type. Text meets a linear bracket count before the library parser,
 * so values nested past the limit are never built; request text first has its unpaired surrogate
 * escapes replaced. Comparison goes through one compact serialised form. The functions keep no
 * state between calls, and the member lookups answer with an empty result when the value is not an
 * object.
 */
#include "json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tandrel::jsonutil {

// Bytes that are not valid UTF-8 come out as U+FFFD; the default error handler would throw here
// instead.
std::string canonical(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Counts brackets outside strings without validating the text: [{"a":"]"}] gives 2, since the
// quoted bracket is skipped. Mismatched kinds still count, as the parser judges those later.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;  // closers beyond the openers buy no depth
    }
  }
  return deepest;
}

Result<json> parse(std::string_view text) {
  // Checked before parsing: the parser itself does not recurse, but every
  // later copy or dump of the value would.
  if (nesting_depth(text) > kMaxDepth) return fail("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Too deep and malformed text give the same discarded value, so the caller must test for it before
// use.
json parse_or_discarded(std::string_view text) {
  if (nesting_depth(text) > kMaxDepth) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

namespace {

// The value of four hex digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    // Any other escape (\\ included) is copied whole, so "\\ud800" stays text.
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    int v = hex4(text, i + 2);
    // The length test comes first because it guards the reads at i + 6 and i + 7. A pair is two
    // six-character escapes, hence 12.
    if (v >= 0 && is_high(v) && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        is_low(hex4(text, i + 8))) {
      out.append(text.substr(i, 12));
      i += 12;
    } else if (v >= 0 && (is_high(v) || is_low(v))) {
      out += "\\ufffd";
      i += 6;
    } else {
      // A plain escape, or a malformed one left for the reader to refuse.
      out.append(text.substr(i, 2));
      i += 2;
    }
  }
  return out;
}

Result<json> parse_request(std::string_view text) { return parse(replace_lone_surrogates(text)); }

// No value means the text is all ASCII, is not valid UTF-8, or would not get shorter than two
// bytes per UTF-16 unit.
std::optional<std::string> ascii_escaped(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  out.append(text.data(), i);
  auto put_unit = [&out](std::uint32_t u) {
    char e[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    out.append(e, 6);
  };
  std::size_t units = i;  // the text's length in UTF-16 code units
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      std::size_t run = i + 1;
      while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
      out.append(text.data() + i, run - i);
      units += run - i;
      i = run;
      continue;
    }
    // One UTF-8 sequence, strictly: no overlong forms, surrogates or values past U+10FFFF.
    std::size_t len;
    std::uint32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The minimum catches overlong forms the lead byte lets through, such as E0 80 80, which
    // decodes to 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp < 0x10000) {
      put_unit(cp);
      ++units;
    } else {
      units += 2;
      cp -= 0x10000;
      put_unit(0xD800 + (cp >> 10));
      put_unit(0xDC00 + (cp & 0x3FF));
    }
    i += len;
  }
  // Mostly non-ASCII text is shorter as two bytes a character than escaped.
  if (out.size() >= 2 * units) return std::nullopt;
  return out;
}

// Stricter than the library's ==, which takes 1 and 1.0 as equal; their texts differ.
bool same(const json& a, const json& b) { return canonical(a) == canonical(b); }

std::optional<std::int64_t> as_int64(const json& value) {
  if (value.is_number_integer()) {
    // Unsigned values also count as integers, so they are range-checked before the cast could wrap
    // them negative.
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  // 3.0 gives 3, while 2.5 gives none.
  if (value.is_number_float()) {
    double d = value.get<double>();
    // [-2^63, 2^63): both bounds are exact doubles.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> int_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return as_int64(*it);
}

}  // namespace tandrel::jsonutil

namespace tandrel {

// The reference points into the value, so it must not outlive it. A missing member, a non-string
// and an empty string look alike to the caller.
const std::string& json_str(const json& value, std::string_view key) {
  static const std::string kEmpty;
  if (!value.is_object()) return kEmpty;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

}  // namespace tandrel
