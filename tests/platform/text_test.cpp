/*
 * Checks the text and JSON helpers against tables of inputs and exact expected results. The text
 * cases centre on UTF-8, where byte and code point counts differ and malformed input must be
 * handled without losing content. The JSON cases cover canonical output, the nesting limit, repair
 * of lone surrogates, integer conversion and ASCII escaping. The tests share no state, so each
 * table can be extended on its own.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tandrel {
namespace {

TEST(Text, WhiteSpaceIsExactlyTheUnicodeSet) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Many of these sit right beside a white space code point, such as 0x84 and 0x86 around 0x85 or
  // 0x200B after 0x200A, so a range that is off by one fails. U+180E, U+2060 and U+FEFF are
  // invisible but do not have the property.
  const char32_t other[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x180E, 0x1FFF, 0x200B,
                            0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001, 'a'};
  for (char32_t cp : white) EXPECT_TRUE(text::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  for (char32_t cp : other) EXPECT_FALSE(text::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(Text, TrimKeepsInnerSpaceAndInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  // U+3000 is the three bytes E3 80 80, so trimming from the end has to recognise whole sequences,
  // not single bytes. U+200B stays because it is not white space.
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\u3000 a b \u3000", "a b"},
      {"\u00a0\u2029x\u205f", "x"},
      {"\xff ", "\xff"},          // an invalid byte is content
      {" \xe3\x80", "\xe3\x80"},  // half an ideographic space is not a space
      {"\u200bx\u200b", "\u200bx\u200b"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsNeverSplitACodePoint) {
  const std::string s = "a店😀b";  // 1 + 3 + 4 + 1 bytes
  EXPECT_EQ(text::code_points(s), 4u);
  // Each invalid byte counts as one code point, giving 3 here. The literal is split because
  // "\xfea" would read the a as another hex digit.
  EXPECT_EQ(text::code_points("\xff\xfe" "a"), 3u);
  EXPECT_EQ(text::cut_code_points(s, 0), "");
  EXPECT_EQ(text::cut_code_points(s, 2), "a店");
  EXPECT_EQ(text::cut_code_points(s, 3), "a店😀");
  EXPECT_EQ(text::cut_code_points(s, 99), s);
  struct Case {
    std::size_t max;
    std::string out;
  };
  // The characters of s end at bytes 1, 4, 8 and 9. A limit inside a character falls back to the
  // end of the previous one: 7 lies within the emoji, so the cut is at 4.
  const Case cuts[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "a店"}, {7, "a店"}, {8, "a店😀"}, {9, s}, {50, s}};
  for (const auto& c : cuts) EXPECT_EQ(text::cut_bytes(s, c.max), c.out) << c.max;
}

TEST(Text, ValidatesUtf8Strictly) {
  EXPECT_TRUE(text::valid_utf8("店😀 plain"));
  // In order: an overlong slash, an encoded surrogate, a value above U+10FFFF, a sequence cut
  // short, a continuation byte with no lead, and a five-byte form.
  for (std::string bad : {std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                          std::string("\xe5\xba"), std::string("\x80"), std::string("\xf8\x88\x80\x80\x80")})
    EXPECT_FALSE(text::valid_utf8(bad));
}

TEST(Text, LowerCasesBeyondAscii) {
  // Lowercasing depends on context here: the Σ that ends the word becomes ς, while the one at its
  // start becomes σ.
  EXPECT_EQ(text::to_lower("ÄBC Straße ΣΑΣ"), "äbc straße σας");
  EXPECT_EQ(text::to_lower("店铺ABC"), "店铺abc");
}

TEST(Text, AsciiFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(text::ascii_lower("Max-Age=0; ÄÖ"), "max-age=0; ÄÖ");
  // The unequal pairs catch folding by flipping bit 0x20 without checking for a letter: '[' is
  // 0x5B and '{' is 0x7B, and the last UTF-8 bytes of Ä and ä are 0x84 and 0xA4.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"Set-Cookie", "set-cookie", true}, {"TANDREL", "tandrel", true}, {"ä", "Ä", false},
               {"abc", "abcd", false}, {"", "", true}, {"a[", "A{", false}};
  for (const auto& c : cases) EXPECT_EQ(text::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Json, CanonicalSortsKeysAtEveryDepthWithoutSpaces) {
  json body = json::object();
  body["b"] = 1;
  json inner = json::object();
  inner["d"] = json::array({json{{"z", 1}, {"y", "店"}}});
  inner["c"] = "é";
  body["a"] = inner;
  EXPECT_EQ(jsonutil::canonical(body), R"({"a":{"c":"é","d":[{"y":"店","z":1}]},"b":1})");
  // Invalid UTF-8 inside a string is replaced rather than thrown.
  EXPECT_EQ(jsonutil::canonical(json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(Json, ParseAndSame) {
  auto ok = jsonutil::parse(R"({"a":[1,2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
  auto bad = jsonutil::parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos);
  EXPECT_FALSE(jsonutil::parse("\"\xff\""));
  // Stricter than the library's own ==, which converts between number types and finds 1 equal to
  // 1.0.
  EXPECT_FALSE(jsonutil::same(json(1), json(1.0)));
  // Member order does not affect equality.
  EXPECT_TRUE(jsonutil::same(json{{"a", 1}, {"b", 2}}, json{{"b", 2}, {"a", 1}}));
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedByEveryReader) {
  auto nested = [](int depth, std::string open, std::string close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Both sides of the boundary are tested: exactly kMaxDepth levels pass and one more is refused.
  // The first uses arrays and the second objects, so both kinds must count as levels.
  const int limit = jsonutil::kMaxDepth;
  const std::string at_limit = nested(limit, "[", "]");
  const std::string over = nested(limit + 1, "{\"a\":", "}");
  EXPECT_TRUE(jsonutil::parse(at_limit));
  EXPECT_TRUE(jsonutil::parse_request(at_limit));
  EXPECT_FALSE(jsonutil::parse_or_discarded(at_limit).is_discarded());
  EXPECT_FALSE(jsonutil::parse(over));
  EXPECT_FALSE(jsonutil::parse_request(over));
  EXPECT_TRUE(jsonutil::parse_or_discarded(over).is_discarded());
  // A member nested a hundred thousand deep (once enough to exhaust the stack
  // when the value was printed) is refused quickly.
  EXPECT_FALSE(jsonutil::parse(nested(100000, "[", "]")));
  // Brackets inside strings, escaped quotes included, are text.
  const std::string in_text = "[\"\\\"" + std::string(200, '[') + "\"]";
  // Only the outer array counts. If the escaped quote were taken for the end of the string, the
  // 200 brackets after it would be counted too.
  EXPECT_EQ(jsonutil::nesting_depth(in_text), 1);
  EXPECT_TRUE(jsonutil::parse(in_text));
}

TEST(Json, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"t":"a\ud800b"})", R"({"t":"a\ufffdb"})"},                 // lone high
      {R"({"t":"a\udc00b"})", R"({"t":"a\ufffdb"})"},                 // lone low
      {R"({"t":"\udc00\ud800"})", R"({"t":"\ufffd\ufffd"})"},       // reversed pair
      {R"({"t":"end\uD83D"})", R"({"t":"end\ufffd"})"},               // high at the end
      {R"({"k\ud800":1})", R"({"k\ufffd":1})"},                       // in a member name
      {R"({"t":"\ud83d\ude00"})", R"({"t":"\ud83d\ude00"})"},       // a real pair stays
      {R"({"t":"\\ud800"})", R"({"t":"\\ud800"})"},                 // an escaped backslash, not an escape
      {R"({"t":"\ud800\u0041"})", R"({"t":"\ufffd\u0041"})"},       // high before a non-surrogate
      {R"({"t":"\u12"})", R"({"t":"\u12"})"},                         // malformed: left to the reader
  };
  for (const auto& c : cases) EXPECT_EQ(jsonutil::replace_lone_surrogates(c.in), c.out) << c.in;

  // Here the repair is seen through the parser, so the results are decoded UTF-8: U+FFFD is EF BF
  // BD, and the valid pair becomes the single four-byte emoji.
  auto parsed = jsonutil::parse_request(R"({"t":"a\ud800","k\udfff":"\ud83d\ude00"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["t"], "a\xEF\xBF\xBD");
  EXPECT_EQ((*parsed)["k\xEF\xBF\xBD"], "\xF0\x9F\x98\x80");
  EXPECT_FALSE(jsonutil::parse_request(R"({"t":"\u12"})"));
}

TEST(Json, Int64Rule) {
  struct Case {
    json value;
    std::optional<std::int64_t> out;
  };
  // The limits matter most: INT64_MAX has no exact double and rounds up to 2^63, so a range check
  // of <= against that double would let 9223372036854775808.0 through. -2^63 is exact and fits. A
  // double is accepted only when it is whole, so 3.0 gives 3 and 3.5 gives nothing.
  const Case cases[] = {
      {json(5), 5},
      {json(-7), -7},
      {json(3.0), 3},
      {json(3.5), std::nullopt},
      {json(INT64_MAX), INT64_MAX},
      {json(std::uint64_t(INT64_MAX) + 1), std::nullopt},
      {json(9223372036854775808.0), std::nullopt},
      {json(-9223372036854775808.0), INT64_MIN},
      {json("5"), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json(std::numeric_limits<double>::infinity()), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonutil::as_int64(c.value), c.out) << c.value.dump();
  const json obj = {{"n", 12}, {"s", "12"}};
  EXPECT_EQ(jsonutil::int_member(obj, "n"), 12);
  EXPECT_EQ(jsonutil::int_member(obj, "s"), std::nullopt);
  EXPECT_EQ(jsonutil::int_member(obj, "x"), std::nullopt);
  // A value that is not an object yields nothing, just like a missing member.
  EXPECT_EQ(jsonutil::int_member(json::array({12}), "n"), std::nullopt);
}

// Replies reach the page as ASCII-only JSON text; the parsed value must not change.
TEST(Json, AsciiEscapedKeepsTheValue) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {R"({"a":"plain \" text","n":[1,2.5,null]})", std::nullopt},  // ASCII already: nothing to do
      {R"({"text":"店铺 shop id 12345678"})", R"({"text":"\u5e97\u94fa shop id 12345678"})"},
      {R"({"k":"x 😀 \\ \u00e9 and a long enough ascii tail"})",
       R"({"k":"x \ud83d\ude00 \\ \u00e9 and a long enough ascii tail"})"},
      {"{\"k\":\"\xff bad byte, long enough ascii tail\"}", std::nullopt},
      {"{\"k\":\"\xc0\xaf overlong, long enough ascii tail\"}", std::nullopt},
      {"{\"k\":\"\xed\xa0\x80 surrogate, long enough ascii tail\"}", std::nullopt},
      {"{\"k\":\"\xe5\xba cut short\"}", std::nullopt},
      {R"({"t":"您好这件商品还在吗可以小刀吗包邮吗"})", std::nullopt},  // mostly CJK: kept as it is
  };
  for (const auto& c : cases) {
    auto out = jsonutil::ascii_escaped(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    if (out) {
      // The cast matters where char is signed: a byte such as 0xE5 would be negative and pass the
      // comparison.
      for (char ch : *out) EXPECT_LT(static_cast<unsigned char>(ch), 0x80u) << *out;
      auto before = jsonutil::parse(c.in);
      auto after = jsonutil::parse(*out);
      ASSERT_TRUE(before && after) << c.in;
      EXPECT_EQ(*before, *after) << c.in;
    }
  }
}

}  // namespace
}  // namespace tandrel
