// Cookie map rules: validation, Set-Cookie merging and the pasted-text parser.
#include <gtest/gtest.h>

#include "market/cookies.hpp"

using namespace tandrel;

namespace {

const std::string kDomain = ".pellow.example";
const AccountCookies kGood = {{"_m_h5_tk", "abc_1"}, {"cookie2", "c2"}, {"unb", "2200"}};

AccountCookies with(AccountCookies base, const std::string& name, const std::string& value) {
  base[name] = value;
  return base;
}
AccountCookies without(AccountCookies base, const std::string& name) {
  base.erase(name);
  return base;
}

}  // namespace

TEST(ValidateCookies, Table) {
  struct Case {
    const char* label;
    AccountCookies cookies;
    std::string error;  // empty: valid
  };
  const std::string invalid(kCookieInvalidField);
  const std::string missing(kCookieMissingRequired);
  const Case cases[] = {
      {"complete map", kGood, ""},
      {"value with space, quote, comma, equals, CJK", with(kGood, "x", " a\"b,c=中文"), ""},
      {"empty value of another cookie", with(kGood, "x", ""), ""},
      {"name with space", with(kGood, "a b", "1"), invalid},
      {"name with dot", with(kGood, "a.b", "1"), invalid},
      {"empty name", with(kGood, "", "1"), invalid},
      {"value with semicolon", with(kGood, "x", "a;b"), invalid},
      {"value with control", with(kGood, "x", "a\x01"), invalid},
      {"value with DEL", with(kGood, "x", "a\x7f"), invalid},
      {"value with C1 control", with(kGood, "x", "a\xC2\x85"), invalid},
      {"value with U+00A0 is fine", with(kGood, "x", "a\xC2\xA0"), ""},
      {"invalid name wins over missing unb", with(without(kGood, "unb"), "a.b", "1"), invalid},
      {"unb missing", without(kGood, "unb"), missing},
      {"unb with letter", with(kGood, "unb", "22a0"), missing},
      {"unb with space", with(kGood, "unb", "22 0"), missing},
      {"unb empty", with(kGood, "unb", ""), missing},
      {"cookie2 empty", with(kGood, "cookie2", ""), missing},
      {"token missing", without(kGood, "_m_h5_tk"), missing},
  };
  for (const auto& c : cases) {
    auto r = validate_cookies(c.cookies);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

TEST(MergeSetCookies, Table) {
  struct Case {
    const char* label;
    const char* header;
    AccountCookies expected;  // starting from {a=old, keep=1}
  };
  const AccountCookies start = {{"a", "old"}, {"keep", "1"}};
  const Case cases[] = {
      {"replace", "a=new; Path=/; HttpOnly", {{"a", "new"}, {"keep", "1"}}},
      {"insert", "b=2", {{"a", "old"}, {"b", "2"}, {"keep", "1"}}},
      {"trim name and value", "  b  =  v w  ; Secure", {{"a", "old"}, {"b", "v w"}, {"keep", "1"}}},
      {"two equals keep the rest", "a=x=y; Path=/", {{"a", "x=y"}, {"keep", "1"}}},
      {"Max-Age=0 deletes", "a=v; Max-Age=0", {{"keep", "1"}}},
      {"MAX-AGE=0 deletes", "a=v; MAX-AGE=0", {{"keep", "1"}}},
      {"max-age=01 deletes", "a=v; max-age=01", {{"keep", "1"}}},
      {"max-age=10 keeps", "a=v; max-age=10", {{"a", "v"}, {"keep", "1"}}},
      {"empty value deletes", "a=; Path=/", {{"keep", "1"}}},
      {"single space stores empty", "a= ; Path=/", {{"a", ""}, {"keep", "1"}}},
      {"no equals changes nothing", "a; b=2", {{"a", "old"}, {"keep", "1"}}},
      {"delete absent name", "zz=; Path=/", {{"a", "old"}, {"keep", "1"}}},
      {"past Expires deletes nothing", "a=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT", {{"a", "v"}, {"keep", "1"}}},
  };
  for (const auto& c : cases) {
    AccountCookies map = start;
    merge_set_cookies(map, c.header);
    EXPECT_EQ(map, c.expected) << c.label;
  }
}

// A reply's pair that the map could never be saved with is left out; the
// reply's other pairs still renew the map, which keeps validating.
TEST(MergeSetCookies, PairsTheMapCouldNeverHoldAreLeftOut) {
  const char* odd[] = {"=x", "  =v", "$Version=1", "!a=b", "foo bar=baz", "a.b=1; Path=/", "x=a\tb",
                       "cookie2=a\tb"};
  for (const char* header : odd) {
    AccountCookies map = kGood;
    merge_set_cookies(map, "before=1");
    merge_set_cookies(map, header);
    merge_set_cookies(map, "_m_h5_tk=renewed_2; Path=/");
    AccountCookies expected = with(with(kGood, "before", "1"), "_m_h5_tk", "renewed_2");
    EXPECT_EQ(map, expected) << header;
    EXPECT_TRUE(validate_cookies(map).has_value()) << header;
  }
  // Deleting under such a name is as harmless as storing it.
  AccountCookies map = kGood;
  merge_set_cookies(map, "$Version=; Max-Age=0");
  EXPECT_EQ(map, kGood);
}

TEST(SetCookieUsable, OnlyVisibleAsciiAndTab) {
  EXPECT_TRUE(set_cookie_value_usable("a=b;\tPath=/"));
  EXPECT_FALSE(set_cookie_value_usable("a=\xC3\xA9"));
  EXPECT_FALSE(set_cookie_value_usable("a=b\r\n"));
}

TEST(ParseCookieInput, Table) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty: parses to `expected`
    AccountCookies expected;
  };
  const std::string missing(kCookieMissingRequired);
  const Case cases[] = {
      {"header form", " unb=2200; cookie2=c2 ;_m_h5_tk=abc_1; x=a=b ;", "",
       {{"_m_h5_tk", "abc_1"}, {"cookie2", "c2"}, {"unb", "2200"}, {"x", "a=b"}}},
      {"later pair wins", "unb=1; cookie2=c; _m_h5_tk=t; unb=2", "",
       {{"_m_h5_tk", "t"}, {"cookie2", "c"}, {"unb", "2"}}},
      {"bare attribute word", "unb=1; cookie2=c; _m_h5_tk=t; Secure", "Cookie 格式错误", {}},
      {"empty text", "", missing, {}},
      {"only separators", " ; ;  ", missing, {}},
      {"list form with domain filter",
       R"([{"name":"unb","value":"2200","domain":"..pellow.example"},
           {"name":"cookie2","value":" c2 ","domain":"www.pellow.example"},
           {"name":"_m_h5_tk","value":"t_1"},
           {"name":"unb","value":"999","domain":"evilpellow.example"},
           {"name":"unb","value":"998","domain":"Pellow.example"},
           {"name":"x","value":"y","domain":""}])",
       "",
       {{"_m_h5_tk", "t_1"}, {"cookie2", " c2 "}, {"unb", "2200"}, {"x", "y"}}},
      {"list not array", " [1,2", "Cookie JSON 格式错误", {}},
      {"list trailing text", "[] x", "Cookie JSON 格式错误", {}},
      {"list element not object", "[1]", "Cookie 缺少 name", {}},
      {"list name not string", R"([{"name":5,"value":"v"}])", "Cookie 缺少 name", {}},
      {"list value missing", R"([{"name":"unb"}])", "Cookie 缺少 value", {}},
      {"skipped element is not checked", R"([{"domain":"other.example"}])", missing, {}},
      {"invalid field", "unb=1; cookie2=c; _m_h5_tk=t; a.b=1", std::string(kCookieInvalidField), {}},
  };
  for (const auto& c : cases) {
    auto r = parse_cookie_input(c.text, kDomain);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

TEST(ParseCookieInput, LengthLimitIsInclusive) {
  std::string base = "unb=1; cookie2=c; _m_h5_tk=t; pad=";
  std::string exact = base + std::string(kCookieInputLimit - base.size(), 'p');
  ASSERT_EQ(exact.size(), 64000u);
  EXPECT_TRUE(parse_cookie_input(exact, kDomain).has_value());
  auto over = parse_cookie_input(exact + "p", kDomain);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Cookie 内容过长");
}

TEST(CookieHeader, NameOrderAndEmptyMap) {
  EXPECT_EQ(cookie_header({}), "");
  EXPECT_EQ(cookie_header(kGood), "_m_h5_tk=abc_1; cookie2=c2; unb=2200");
  EXPECT_EQ(cookies_json_text(kGood), R"({"_m_h5_tk":"abc_1","cookie2":"c2","unb":"2200"})");
}
