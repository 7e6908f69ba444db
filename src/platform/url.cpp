/*
 * Turns URL text into parts or a canonical link, by two separate routes. parse_http_url follows
 * the lenient rules of the URL Standard: it peels off scheme, authority, fragment and query in
 * turn and leaves the path for last, percent-encoding each piece with its own character set. The
 * host takes a longer path: it is percent-decoded, checked as UTF-8, mapped to ASCII, checked for
 * forbidden characters and, if it ends in a number, read as IPv4. normalised_https_link instead
 * relies on Boost.URL's strict parser and accepts https alone. Both answer nullopt for input they
 * refuse.
 */
#include "url.hpp"

#include <unicode/uidna.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <vector>

#include "text.hpp"

namespace tandrel::url {

namespace {

// True for control characters, DEL and bytes of non-ASCII text. The sets below build on one
// another, so a character added here is encoded in each part of the URL.
bool in_c0(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) { return in_c0(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(unsigned char c) { return in_c0(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// A '%' is in none of the sets, so escapes already in the input stay as they are: "a b%20" becomes
// "a%20b%20", not "a%20b%2520".
template <class Pred>
std::string percent_encode(std::string_view s, Pred in_set) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once only: "%2541" gives "%41". A '%' without two hex digits after it is kept literally.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs on the decoded host, so an escaped delimiter is caught as well: "a%2Fb" becomes "a/b" and
// is refused. A '%' still present after decoding is refused too.
bool forbidden_domain_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%': case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// UTS #46 processing with the URL Standard's flags (no hyphen or length checks).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII needs lower-casing only. A name containing "xn--" still goes through ICU, which
  // checks that the encoded label is valid.
  std::string lower;
  if (is_ascii(domain)) {
    lower = text::ascii_lower(domain);
    if (lower.find("xn--") == std::string::npos) return lower;
  }
  UErrorCode err = U_ZERO_ERROR;
  // Opened once, by the first domain that needs it, and then shared by later calls. If opening
  // fails the pointer stays null and each such domain is refused.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &err);
  if (!idna) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // A result too long for this buffer sets an ICU error, so the domain is refused rather than cut
  // short.
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // ICU reports these label problems in info.errors while the call itself succeeds. They are
  // masked out, and any other bit refuses the domain.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  // A name made only of characters that the mapping removes, such as a soft hyphen, ends up empty.
  if (out.empty()) return std::nullopt;
  return out;
}

// The last label (a final empty one ignored) is a number: the host is an IPv4 address or invalid.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (hex_value(c) < 0) return false;
    }
    return true;
  }
  return false;
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Checked after each digit, so the 64-bit value cannot overflow however long the part is.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return n;
}

// The IPv4 parser of the URL Standard, answering the dotted serialisation.
std::optional<std::string> ipv4_text(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // One trailing dot is allowed: "1.2.3.4." reads as four parts. An empty part elsewhere is
  // refused in the loop below.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return std::nullopt;
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all bytes the earlier ones leave: one part may reach 2^32 - 1, four parts
  // leave it 255. "127.1" has a limit of 2^24 and gives 127.0.0.1.
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t ip = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, so "%2e%2E" climbs a level just like "..".
bool double_dot(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}


}  // namespace

// The order of the steps matters, since each one works on what the previous left in rest. Input
// can be refused only up to the host; fragment, query and path are encoded, never rejected.
std::optional<ParsedUrl> parse_http_url(std::string_view raw) {
  std::string input;
  {
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    for (char c : raw.substr(b, e - b)) {
      if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
  }
  ParsedUrl url;
  std::size_t colon = input.find(':');
  // ASCII classes by hand: the process locale must not change what parses.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (colon == std::string::npos || colon == 0 || !alpha(input[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  std::string_view rest(input);
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  // The last '@' ends the user info, so in "u@x@host" the user is "u@x", stored as "u%40x". The
  // password begins at the first colon, and later colons belong to it.
  std::size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    std::size_t ucolon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, ucolon), in_userinfo_set);
    if (ucolon != std::string_view::npos) url.password = percent_encode(userinfo.substr(ucolon + 1), in_userinfo_set);
    if (hostport.empty()) return std::nullopt;
  }

  std::string_view host_text = hostport;
  bool in_brackets = false;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    char c = hostport[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    // Colons within brackets belong to the address. The first one outside splits off the port, and
    // a second then fails the digit test.
    if (c == ':' && !in_brackets) {
      host_text = hostport.substr(0, i);
      std::string_view port_text = hostport.substr(i + 1);
      if (host_text.empty()) return std::nullopt;
      if (!port_text.empty()) {
        long port = 0;
        for (char d : port_text) {
          if (d < '0' || d > '9') return std::nullopt;
          port = port * 10 + (d - '0');
          // Testing inside the loop keeps a long run of digits from overflowing.
          if (port > 65535) return std::nullopt;
        }
        int def = url.scheme == "https" ? 443 : 80;
        if (port != def) url.port = static_cast<int>(port);
      }
      break;
    }
  }
  if (host_text.empty()) return std::nullopt;
  // IPv6 literals are not served: none of our peers is addressed by one.
  if (host_text.front() == '[') return std::nullopt;
  std::string decoded = percent_decode(host_text);
  if (!text::valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto ip = ipv4_text(*ascii);
    if (!ip) return std::nullopt;
    url.host = *ip;
  } else {
    url.host = *ascii;
  }

  // The fragment is cut before the query is sought, because a '?' after '#' belongs to the
  // fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1), in_special_query_set);
    rest = rest.substr(0, q);
  }
  // Drops the one leading separator, so the first segment is not taken for an empty one; further
  // slashes still produce empty segments.
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t sep = rest.find_first_of("/\\", start);
    bool last = sep == std::string_view::npos;
    std::string seg = percent_encode(rest.substr(start, last ? std::string_view::npos : sep - start), in_path_set);
    // Encoding leaves '%' alone, so escaped dots are still recognisable here. "/a/b/../c" gives
    // "/a/c"; at the root ".." has nothing to remove and is ignored.
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A closing dot segment names a folder, so an empty segment keeps the trailing slash:
      // "/a/b/.." gives "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(seg));
    }
    if (last) break;
    start = sep + 1;
  }
  for (const auto& s : segments) url.path += "/" + s;
  if (url.path.empty()) url.path = "/";
  return url;
}

std::optional<std::string> normalised_https_link(std::string_view href) {
  auto parsed = boost::urls::parse_uri(href);
  if (!parsed) return std::nullopt;
  // Makes an owning copy that can be edited; the parse result is only a view into href.
  boost::urls::url url(*parsed);
  if (!text::ascii_iequals(url.scheme(), "https")) return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  if (url.has_userinfo()) {
    // "https://@host/" names neither a user nor a password.
    if (!url.encoded_user().empty() || url.has_password()) return std::nullopt;
    url.remove_userinfo();
  }
  if (url.has_port()) {
    const std::string port(url.port());
    // The length test runs first, so stoul only sees numbers of at most five digits. "00443"
    // passes and is dropped as the default port, while "000443" is refused.
    if (port.size() > 5) return std::nullopt;
    if (!port.empty() && std::stoul(port) > 65535) return std::nullopt;
    if (port.empty() || std::stoul(port) == 443) url.remove_port();
  }
  url.normalize();
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return std::string(url.buffer());
}

}  // namespace tandrel::url
