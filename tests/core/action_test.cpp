/*
 * Checks small helpers for time, JSON strings and error results. Most tests walk a table of cases
 * in which an input sits next to its exact expected result, so a new edge case is one more row.
 * The clock test is the exception: it compares against the real system clock and changes an offset
 * that later reads of the clock also see, so it has to put that offset back to zero at the end.
 */
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/action.hpp"

namespace tandrel {
namespace {

TEST(NowMs, ConvertsByTruncatingAndClampsBefore1970) {
  struct Case {
    std::int64_t ns;
    std::int64_t ms;
  };
  // Integer division alone already turns -1 ns into 0. The 1969 row is the one that needs the
  // clamp, since it would otherwise give -86'400'000 ms.
  const Case cases[] = {
      {-86'400'000'000'000, 0},          // a day in 1969
      {-1, 0},                           // just before the epoch
      {0, 0},
      {900'000, 0},                      // 00:00:00.0009
      {1'234'500'000, 1234},             // 00:00:01.2345
      {1'999'999, 1},                    // never rounds up
      {1'700'000'000'123'999'999, 1'700'000'000'123},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_ms_from_ns(c.ns), c.ms) << c.ns;
}

TEST(NowMs, FollowsTheClockAndItsOffset) {
  auto wall = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Reading the wall clock on both sides of now_ms gives exact bounds with no tolerance to tune.
  // This relies on the offset still being zero here.
  std::int64_t before = wall();
  std::int64_t now = now_ms();
  std::int64_t after = wall();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  set_clock_offset_ms(-86'400'000);
  std::int64_t shifted = now_ms();
  EXPECT_GE(shifted, before - 86'400'000);
  // Time has moved on since after was read, so the upper bound needs a fresh reading, while before
  // still holds as the lower one.
  EXPECT_LE(shifted, wall() - 86'400'000);

  // A clock set far before 1970 reads as 0, also at the limits of the offset.
  set_clock_offset_ms(-wall() - 365LL * 86'400'000);
  EXPECT_EQ(now_ms(), 0);
  set_clock_offset_ms(INT64_MIN);
  EXPECT_EQ(now_ms(), 0);
  // The offset outlives the calls above, so a value left here would shift the time for later code
  // in the same process.
  set_clock_offset_ms(0);
}

TEST(JsonStr, AnswersOnlyStringMembers) {
  const json object = {{"name", "店铺"}, {"num", 5}, {"empty", ""}, {"list", {"a"}}, {"nil", nullptr},
                       {"obj", {{"name", "x"}}}, {"flag", true}};
  struct Case {
    json value;
    const char* key;
    const char* expect;
  };
  const Case cases[] = {
      {object, "name", "店铺"}, {object, "num", ""},  {object, "empty", ""}, {object, "list", ""},
      {object, "nil", ""},      {object, "obj", ""},  {object, "flag", ""},  {object, "missing", ""},
      {json::array({"name"}), "name", ""}, {json("name"), "name", ""},
  };
  // A missing key, a member of another type and a value that is no object all give the same empty
  // string as a real "", so callers cannot tell these apart.
  for (const auto& c : cases) EXPECT_EQ(json_str(c.value, c.key), c.expect) << c.key;
}

TEST(JsonStr, DoesNotCopyTheMember) {
  const json object = {{"k", "value"}};
  // Compares addresses, not text, so returning an equal copy would fail. The reference is
  // therefore usable only as long as the object lives.
  EXPECT_EQ(&json_str(object, "k"), &object["k"].get_ref<const std::string&>());
}

TEST(RequiredStr, TrimsAndLimitsInBytes) {
  // Each character takes 3 bytes in UTF-8, so 34 of them make 102 bytes: too long for a limit of
  // 100, just right for 102.
  const std::string chinese34 = [] {
    std::string s;
    for (int i = 0; i < 34; ++i) s += "店";
    return s;
  }();
  struct Case {
    json payload;
    std::size_t limit;
    bool ok;
    std::string value;
  };
  // The limit is inclusive and applies after trimming: 100 letters with a space at each end are
  // 102 bytes but still pass.
  const Case cases[] = {
      {{{"accountId", "  demo-1 "}}, 100, true, "demo-1"},
      {{{"accountId", "\u3000\u3000 \u3000"}}, 100, false, ""},
      {{{"accountId", "\u3000店\u00a0\u2028\u0085\u202f\u205f\u1680\u2009\t\r\n\v\f"}}, 100, true, "店"},
      // A zero-width space is not White_Space and stays.
      {{{"accountId", "\u200b"}}, 100, true, "\u200b"},
      {{{"other", "x"}}, 100, false, ""},
      {{{"accountId", 123}}, 100, false, ""},
      {{{"accountId", ""}}, 100, false, ""},
      {{{"accountId", std::string(100, 'a')}}, 100, true, std::string(100, 'a')},
      {{{"accountId", " " + std::string(100, 'a') + " "}}, 100, true, std::string(100, 'a')},
      {{{"accountId", std::string(101, 'a')}}, 100, false, ""},
      {{{"accountId", chinese34}}, 100, false, ""},
      {{{"accountId", chinese34}}, 102, true, chinese34},
      {json::array(), 100, false, ""},
  };
  for (const auto& c : cases) {
    auto r = required_str(c.payload, "accountId", c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << c.payload.dump();
    // Missing, mistyped, blank and overlong values share one message, which names the key and the
    // limit.
    if (c.ok)
      EXPECT_EQ(*r, c.value);
    else
      EXPECT_EQ(r.error(), "accountId 不能为空且不能超过 " + std::to_string(c.limit) + " 字节");
  }
}

TEST(RequiredStr, NamesTheKeyAsPassed) {
  auto r = required_str(json::object(), "rule.name", 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rule.name 不能为空且不能超过 7 字节");
}

TEST(ActionError, KeepsTheTextByteForByte) {
  for (std::string text : {std::string("AUTH_REQUIRED: 请先登录"), std::string("RISK: 需要验证 "),
                           std::string("AUTH: x\n\ty"), std::string("")}) {
    auto r = action_error(text);
    // An empty text must still count as an error, so success cannot be judged by whether the
    // message is empty.
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), text);
  }
}

}  // namespace
}  // namespace tandrel
