// WHATWG-style parsing of absolute addresses, the one reader of every
// outside address: what a browser would load, with the host of the special
// schemes (http, https, ws, wss) lower-cased (IDNA), IPv4 forms normalised, the
// default port dropped, dot segments resolved and the parts a browser escapes
// percent-encoded. Other schemes keep an opaque host or path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::url {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username, password;
  std::optional<std::string> host;  // always present for the special schemes
  std::optional<int> port;          // none when absent or the scheme's default
  std::string path;                 // serialised; begins with "/" unless opaque
  std::optional<std::string> query, fragment;
  // The address as a browser writes it back.
  std::string href() const;
};

// None for anything that is not an absolute address. IPv6 hosts are refused:
// none of our peers is addressed by one.
std::optional<ParsedUrl> parse(std::string_view raw);
// None for anything that is not an http(s) address.
std::optional<ParsedUrl> parse_http_url(std::string_view raw);

// An absolute https address without user or password, in the form a browser
// writes it (scheme and host in lower case, default port dropped, dot segments
// removed, blanks and non-ASCII text percent-encoded); none for anything else.
std::optional<std::string> normalised_https_link(std::string_view href);

}  // namespace tandrel::url
