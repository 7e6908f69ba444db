// Address parsing as a browser does it, for the hosts, ports and paths the
// sign-in window and the image checks compare.
#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace tandrel::url {
namespace {

TEST(ParseHttpUrl, NormalisedParts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    std::optional<int> port;
    const char* path;
  } cases[] = {
      {"HTTPS://Login.Example.COM/a/./b/../c", "https", "login.example.com", std::nullopt, "/a/c"},
      {"https://h.example:443/", "https", "h.example", std::nullopt, "/"},
      {"http://h.example:80", "http", "h.example", std::nullopt, "/"},
      {"http://h.example:8080/x", "http", "h.example", 8080, "/x"},
      {"https://h.example:/x", "https", "h.example", std::nullopt, "/x"},
      {"http://127.0.0.1:47800/v1", "http", "127.0.0.1", 47800, "/v1"},
      {"http://127.1/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://0x7f.0.0.1/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://2130706433/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://0177.0.0.1./", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://1.2.3.0x/", "http", "1.2.3.0", std::nullopt, "/"},
      {"  https://h.example/a\tb  ", "https", "h.example", std::nullopt, "/ab"},
      {"https:\\\\h.example\\x", "https", "h.example", std::nullopt, "/x"},
      {"https://h%2Eexample/", "https", "h.example", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    auto u = parse_http_url(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(ParseHttpUrl, Refusals) {
  for (const char* in : {"", "h.example", "ftp://h.example/", "https://", "https://h.example:65536/",
                         "https://h.example:8x/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://1.2.3.09/",
                         "http://4294967296/", "https://[::1]/", "https://a b.example/", "javascript:alert(1)"}) {
    auto u = parse_http_url(in);
    EXPECT_FALSE(u) << in << " -> " << (u ? u->host : "");
  }
}

TEST(ParseHttpUrl, UserQueryAndFragment) {
  auto u = parse_http_url("https://user:pw@h.example/p?q=1#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "");
  auto plain = parse_http_url("https://h.example/p");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
}

}  // namespace
}  // namespace tandrel::url
