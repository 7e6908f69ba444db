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
    EXPECT_EQ(u->host, std::optional<std::string>(c.host)) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(ParseHttpUrl, Refusals) {
  for (const char* in : {"", "h.example", "ftp://h.example/", "https://", "https://h.example:65536/",
                         "https://h.example:8x/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://1.2.3.09/",
                         "http://4294967296/", "https://[::1]/", "https://a b.example/", "javascript:alert(1)"}) {
    auto u = parse_http_url(in);
    EXPECT_FALSE(u) << in << " -> " << (u ? u->href() : "");
  }
}

TEST(ParseHttpUrl, UserQueryAndFragment) {
  auto u = parse_http_url("https://user:pw@h.example/p?q=1#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->query, "q=1");
  // A trailing # gives a fragment that is present but empty, which differs from the absent one
  // below.
  EXPECT_EQ(u->fragment, "");
  auto plain = parse_http_url("https://h.example/p");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
}

TEST(ParseUrl, SerialisedAsABrowserWritesIt) {
  struct Case {
    const char* in;
    const char* href;  // nullptr: does not parse
  } cases[] = {
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/路径?q=值", "https://example.com/%E8%B7%AF%E5%BE%84?q=%E5%80%BC"},
      {"https://h.example/qr?x=a|b&cb=[1]&p={a}&y=5%zz#/a|b", "https://h.example/qr?x=a|b&cb=[1]&p={a}&y=5%zz#/a|b"},
      {"HTTPS://User@H.Example:443/./a/../b?q='1'", "https://User@h.example/b?q=%271%27"},
      {"https://@h.example", "https://h.example/"},
      {"WSS://Chat.Example:443/ws?a=1", "wss://chat.example/ws?a=1"},
      {"ws://chat.example:443/", "ws://chat.example:443/"},
      {"tandrel://localhost/index.html?x=a|b'c#f", "tandrel://localhost/index.html?x=a|b'c#f"},
      {"Tandrel://LocalHost", "tandrel://LocalHost"},
      {"about:blank", "about:blank"},
      {"mailto:a b@x", "mailto:a b@x"},
      {"relative/path", nullptr},
      {"1http://h.example/", nullptr},
      {"x://h<st/", nullptr},
      {"https://h.example:99999/", nullptr},
      {"ws://[::1]/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    if (!c.href) {
      EXPECT_FALSE(u) << c.in << " -> " << (u ? u->href() : "");
      // Leaves before the checks below, which would dereference an empty result and compare with a
      // null href.
      continue;
    }
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->href(), c.href) << c.in;
  }
}

}  // namespace
}  // namespace tandrel::url
