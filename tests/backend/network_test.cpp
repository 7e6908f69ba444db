// How peer addresses group: one client, one site of the sign-in table, and
// the principal the fairness rule names, all from the one function.
#include <gtest/gtest.h>

#include "backend/fairness.hpp"
#include "backend/network.hpp"

namespace tandrel::backend {
namespace {

TEST(AddressGroups, ClientAndSiteOfEachKindOfAddress) {
  const struct {
    std::string address, client, site;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"203.0.113.255", "203.0.113.255", "203.0.113.0/24"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.0/24"},
      // Mapped IPv4 is the IPv4 address, however it is written.
      {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"::FFFF:a01:203", "10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", "2001:db8::/32"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64", "2001:db8::/32"},
      // Another /48 of the same allocation is the same site.
      {"2001:db8:ffff:3::9", "2001:db8:ffff:3::/64", "2001:db8::/32"},
      {"2001:db9::1", "2001:db9::/64", "2001:db9::/32"},
      {"::1", "::/64", "::/32"},
      {"::", "::/64", "::/32"},
      // No address: the text stands for itself.
      {"-", "-", "-"},
      {"", "", ""},
      {"192.0.2", "192.0.2", "192.0.2"},
      {"192.0.2.7:443", "192.0.2.7:443", "192.0.2.7:443"},
      // A link-local peer's zone is this machine's interface, not the client.
      {"fe80::1:2:3:4%eth0", "fe80::/64", "fe80::/32"},
      {"fe80::1%", "fe80::/64", "fe80::/32"},
      {"%eth0", "%eth0", "%eth0"},
      {"2001:db8::1/64", "2001:db8::1/64", "2001:db8::1/64"},
      {std::string(200, 'a'), std::string(200, 'a'), std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_group(c.address), c.client) << c.address;
    EXPECT_EQ(site_group(c.address), c.site) << c.address;
  }
}

TEST(AddressGroups, PrefixesOffTheByteBoundary) {
  const struct {
    std::string address;
    int v4_bits, v6_bits;
    std::string prefix;
  } cases[] = {
      {"192.0.2.255", 25, 0, "192.0.2.128/25"},
      {"192.0.2.255", 0, 0, "0.0.0.0/0"},
      {"2001:db8:abcd::1", 0, 36, "2001:db8:a000::/36"},
      {"2001:db8:abcd::1", 0, 128, "2001:db8:abcd::1"},
      {"2001:db8:abcd::1", 0, 200, "2001:db8:abcd::1"},
      {"192.0.2.255", 40, 0, "192.0.2.255"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(address_prefix(c.address, c.v4_bits, c.v6_bits), c.prefix) << c.address << " " << c.v4_bits << "/"
                                                                          << c.v6_bits;
}

TEST(AddressGroups, TheFairnessPrincipalIsTheClientGroup) {
  for (const char* address : {"192.0.2.7", "::ffff:192.0.2.7", "2001:db8:1:2::1", "-"})
    EXPECT_EQ(network_principal(address), "n " + client_group(address)) << address;
}

}  // namespace
}  // namespace tandrel::backend
