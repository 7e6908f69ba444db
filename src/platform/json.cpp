#include "json.hpp"

#include <cmath>
#include <limits>

namespace tandrel::jsonutil {

std::string canonical(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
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

bool same(const json& a, const json& b) { return canonical(a) == canonical(b); }

std::optional<std::int64_t> as_int64(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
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

const std::string& json_str(const json& value, std::string_view key) {
  static const std::string kEmpty;
  if (!value.is_object()) return kEmpty;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

}  // namespace tandrel
