// WHATWG-style parsing of http and https addresses: what a browser would
// load, with the host lower-cased (IDNA), IPv4 forms normalised, the default
// port dropped and dot segments resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::url {

struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string username, password;
  std::string host;
  std::optional<int> port;  // none when absent or the scheme's default
  std::string path;         // serialised, begins with "/"
  std::optional<std::string> query, fragment;
};

// None for anything that is not an http(s) address with a domain or IPv4 host.
std::optional<ParsedUrl> parse_http_url(std::string_view raw);

// An absolute https address without user or password, in its normalised form
// (scheme and host in lower case, default port dropped, dot segments removed);
// none for anything else.
std::optional<std::string> normalised_https_link(std::string_view href);

}  // namespace tandrel::url
