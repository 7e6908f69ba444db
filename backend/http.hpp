// The request and reply shapes every route handler of the backend sees, and
// the small helpers for JSON, HTML and the standard refusals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace tandrel::backend {

using json = nlohmann::json;

struct Request {
  std::string method;  // upper case as sent
  std::string target;  // path and query as sent
  std::string path;    // without the query, still percent-encoded
  std::map<std::string, std::string> query;   // decoded; the first value of a repeated key wins
  std::map<std::string, std::string> headers; // names lower-cased
  std::map<std::string, std::string> params;  // "{name}" segments of the matched route, decoded
  std::string body;
  // The client's address as the server saw it ("-" when unknown): limits
  // that hold per sender count by it.
  std::string peer = "-";

  std::optional<std::string> header(std::string_view lower_name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no body type
  std::string body;
  // A large answer built once and sent to every caller from the same bytes;
  // when set it is the body and `body` is unused.
  std::shared_ptr<const std::string> shared_body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Response json_response(int status, const json& body);
// 200 JSON whose bytes are shared (see Response::shared_body).
Response shared_json_response(std::shared_ptr<const std::string> body);
// A reply without a body (401 of the bearer routes, 204).
Response empty_response(int status);
// 400 {"error":"invalid"}: not JSON, a wrong type, a value out of range, too large.
Response invalid_request();
// A small static page; `html` must hold no outside text.
Response html_response(int status, std::string html);

// Arrays and objects nested deeper than this, anywhere in a body, refuse the
// body: the JSON value's copy, comparison and serialisation recurse once per
// level, so an unbounded depth would end the process on its stack.
inline constexpr std::size_t kMaxBodyDepth = jsonutil::kMaxDepth;

// The body parsed as a JSON object, or none for anything else (empty, not
// JSON, another JSON type, nested deeper than kMaxBodyDepth).
std::optional<json> json_object_body(const Request& request);
// Bytes of request bodies parsed as JSON since the process started.
std::uint64_t body_bytes_parsed();

// Percent-decoding of one query or path part; "+" becomes a space when asked.
std::string percent_decode(std::string_view text, bool plus_as_space);
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace tandrel::backend
