#include "network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace tandrel::backend {

namespace {

// Zeroes every bit of `bytes` past the first `bits`.
void keep_bits(unsigned char* bytes, std::size_t size, int bits) {
  const auto whole = static_cast<std::size_t>(std::clamp(bits, 0, static_cast<int>(size * 8)));
  for (std::size_t i = 0; i < size; ++i) {
    if (i * 8 + 8 <= whole) continue;
    const std::size_t kept = whole > i * 8 ? whole - i * 8 : 0;
    bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
}

std::string with_length(const char* text, int bits, int full) {
  return bits >= full ? std::string(text) : std::string(text) + "/" + std::to_string(bits);
}

}  // namespace

std::string address_prefix(std::string_view address, int v4_bits, int v6_bits) {
  // A link-local peer is written with its zone ("fe80::1%eth0"); the zone
  // names an interface of this machine, not the client.
  std::string_view bare = address.substr(0, address.find('%'));
  // inet_pton wants a terminated text, and a peer text is short.
  if (bare.size() >= INET6_ADDRSTRLEN) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, bare.data(), bare.size());
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      keep_bits(v6.s6_addr, sizeof v6.s6_addr, v6_bits);
      char out[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &v6, out, sizeof out);
      return with_length(out, v6_bits, 128);
    }
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
  } else if (inet_pton(AF_INET, text, &v4) != 1) {
    return std::string(address);
  }
  keep_bits(reinterpret_cast<unsigned char*>(&v4), sizeof v4, v4_bits);
  char out[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &v4, out, sizeof out);
  return with_length(out, v4_bits, 32);
}

}  // namespace tandrel::backend
