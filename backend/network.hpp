// Which clients a peer address groups with. One function writes every
// grouping, so the fairness rule and the sign-in table cannot disagree on
// what an address is.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::backend {

// The first `v4_bits` of an IPv4 address (also one written IPv4-mapped) or
// the first `v6_bits` of any other IPv6 address, as canonical text: the
// address alone when the prefix is all of it ("192.0.2.7"), else the
// network and its length ("192.0.2.0/24", "2001:db8:1:2::/64"), an IPv6
// zone left out. Text that is no address stands for itself.
std::string address_prefix(std::string_view address, int v4_bits, int v6_bits);

// One client: an IPv4 address, or the IPv6 /64 one subscriber is given whole.
inline std::string client_group(std::string_view address) { return address_prefix(address, 32, 64); }

// One site for the sign-in table's shares: an IPv4 /24, or an IPv6 /32. An
// IPv6 allocation holds 65,536 /48s, so counting /48s would let one holder
// pass itself off as that many networks.
inline std::string site_group(std::string_view address) { return address_prefix(address, 24, 32); }

}  // namespace tandrel::backend
