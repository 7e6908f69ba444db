/*
 * Walks UTF-8 text one unit at a time, a unit being a whole code point or a single invalid byte.
 * Trimming, counting, cutting and validation all advance by the length that decode reports, so
 * they agree on where characters begin. That length is at least 1, so the loops end on malformed
 * input too. Lower-casing by Unicode rules goes through ICU instead, and the ASCII helpers work on
 * bare bytes.
 */
#include "text.hpp"

#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tandrel::text {

namespace {

// One decoded unit: a valid code point, or a single invalid byte (cp < 0).
struct Unit {
  std::size_t len;
  long cp;
};

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
Unit decode(std::string_view s, std::size_t i) {
  // Without the unsigned cast, bytes from 0x80 up could be negative and miss the range tests.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {1, c};
  std::size_t n;
  long cp;
  long min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return {1, -1};
  if (i + n > s.size()) return {1, -1};
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {1, -1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The lead byte alone does not rule out overlongs: E0 80 80 decodes to 0, below the 0x800
  // minimum for three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, -1};
  return {n, cp};
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string trim(std::string_view s) {
  // These start values mean "nothing kept yet": with blank or empty input begin stays at or past
  // end and the answer is empty. For " a b " they end as 1 and 4, keeping the inner space.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Unit u = decode(s, i);
    if (u.cp < 0 || !is_white_space(static_cast<char32_t>(u.cp))) {
      if (begin == s.size()) begin = i;
      end = i + u.len;
    }
    i += u.len;
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
  return n;
}

std::string cut_code_points(std::string_view s, std::size_t max_code_points) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max_code_points; ++n) i += decode(s, i).len;
  return std::string(s.substr(0, i));
}

std::string cut_bytes(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = decode(s, i).len;
    // With "aé" and a limit of 2, the é would end at byte 3, so only "a" is kept.
    if (i + len > max_bytes) break;
    i += len;
  }
  return std::string(s.substr(0, i));
}

// The root locale keeps language rules out, such as Turkish dotless i. The byte length may change,
// and invalid bytes come back as U+FFFD.
std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Unit u = decode(s, i);
    if (u.cp < 0) return false;
    i += u.len;
  }
  return true;
}

namespace {
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

}  // namespace tandrel::text
