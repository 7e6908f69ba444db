/*
 * Turns request text into checked values and builds the replies sent back. A query is split and
 * percent-decoded into a map of the kind the Request accessors read, while a body must pass a
 * depth check before it is parsed as JSON. The reply builders fill a fresh Response and leave the
 * other fields at their defaults. The only state shared between calls is an atomic count of parsed
 * body bytes.
 */
#include "http.hpp"

#include <atomic>

#include "platform/json.hpp"

namespace tandrel::backend {

namespace {

std::atomic<std::uint64_t> parsed_bytes{0};

// Gives 0 to 15, or -1 for any other character, which percent_decode tests for before it combines
// two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Map>
std::optional<std::string> lookup(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view lower_name) const { return lookup(headers, lower_name); }
std::optional<std::string> Request::query_param(std::string_view name) const { return lookup(query, name); }
std::optional<std::string> Request::param(std::string_view name) const { return lookup(params, name); }

Response shared_json_response(std::shared_ptr<const std::string> body) {
  Response r;
  r.content_type = "application/json";
  r.shared_body = std::move(body);
  return r;
}

Response json_response(int status, const json& body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default strict handler would
  // throw.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response empty_response(int status) {
  Response r;
  r.status = status;
  return r;
}

Response invalid_request() { return json_response(400, json{{"error", "invalid"}}); }

Response html_response(int status, std::string html) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(html);
  // The page is static: no script, no outside resource, never cached.
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

std::uint64_t body_bytes_parsed() { return parsed_bytes.load(std::memory_order_relaxed); }

std::optional<json> json_object_body(const Request& request) {
  // Checked before parsing, so a hostile body costs no allocation either.
  if (static_cast<std::size_t>(jsonutil::nesting_depth(request.body)) > kMaxBodyDepth) return std::nullopt;
  // Counted before the parse, so malformed bodies add to the total and too deeply nested ones do
  // not.
  parsed_bytes.fetch_add(request.body.size(), std::memory_order_relaxed);
  json body = jsonutil::parse_or_discarded(request.body);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Without two hex digits after it the percent sign is kept as it stands: "%41" gives 4 * 16 +
    // 1 = 65, "A", while "%4" and "%zz" pass unchanged.
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its key or value.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    // emplace leaves an existing entry alone: "a=1&a=2&b" gives a = "1" and b = "".
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace tandrel::backend
