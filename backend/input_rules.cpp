#include "input_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "platform/text.hpp"

namespace tandrel::backend {

std::optional<std::string> bounded_text(const json& value, std::size_t max_chars, std::size_t min_chars) {
  if (!value.is_string()) return std::nullopt;
  std::string t = text::trim(value.get<std::string>());
  if (!text::valid_utf8(t)) return std::nullopt;
  const std::size_t n = text::code_points(t);
  if (n < min_chars || n > max_chars) return std::nullopt;
  return t;
}

bool valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > 160 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                    c == '.' || c == ':' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// `peer` as an IPv6 address (IPv4 mapped into it), or none.
std::optional<in6_addr> peer_address(std::string_view peer) {
  const std::string text(peer);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
  std::memcpy(v6.s6_addr + 12, &v4, sizeof v4);
  return v6;
}

// The first `v4_bytes` of an IPv4 address, or `v6_groups` of an IPv6 one,
// written with the prefix length; `peer` as given when it is neither.
std::string prefix_of(std::string_view peer, int v4_bytes, int v6_groups) {
  auto address = peer_address(peer);
  if (!address) return std::string(peer);
  const unsigned char* b = address->s6_addr;
  std::string out;
  if (IN6_IS_ADDR_V4MAPPED(&*address)) {
    for (int i = 0; i < 4; ++i) out += (i ? "." : "") + std::to_string(i < v4_bytes ? b[12 + i] : 0);
    return v4_bytes == 4 ? out : out + "/" + std::to_string(v4_bytes * 8);
  }
  char group[8];
  for (int i = 0; i < v6_groups; ++i) {
    std::snprintf(group, sizeof group, "%x:", b[2 * i] << 8 | b[2 * i + 1]);
    out += group;
  }
  return out + ":/" + std::to_string(v6_groups * 16);
}

}  // namespace

std::string sender_group(std::string_view peer) { return prefix_of(peer, 4, 4); }

std::string sender_network(std::string_view peer) { return prefix_of(peer, 3, 3); }

std::optional<std::int64_t> whole_number(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

json member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace tandrel::backend
