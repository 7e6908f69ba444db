/*
 * Holds JSON kept as text to the same answers as the parsed value. Filtering by account and
 * setting a member are run on both forms and their texts compared, the validator is run beside
 * json::accept on the same inputs, and ordinary replies must not be taken for raw ones. The
 * comparisons rely on jsonutil::canonical giving both sides one key order.
 */
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "core/raw_json.hpp"

namespace tandrel {
namespace {

// Mixes in entries a filter can trip over: a numeric id, a bare string, an accountId that is
// nested, missing or given twice, and an escaped one.
json sample() {
  return json::parse(R"({
    "accounts": [{"id":"live-1","name":"一"},{"id":"live-2"},{"id":5},"odd"],
    "sessions": [{"accountId":"live-1","id":"c1","nested":{"accountId":"live-2"}},
                 {"accountId":"live-2","id":"c2"},
                 {"id":"c3"},
                 {"accountId":"live-2","accountId":"live-1","id":"dup"}],
    "messages": [{"text":"a\"b\\c\u0001","accountId":"live-\u0031"},[1,2],{"accountId":"live-1x"}],
    "logs": [],
    "cloudBackup": {"running":false,"error":null}
  })");
}

TEST(RawJson, FilterOnTextMatchesFilterOnValue) {
  json value = sample();
  json raw = raw_json::wrap(jsonutil::canonical(value));
  // No entry belongs to live-9, which covers the case where nothing matches.
  for (const char* shop : {"live-1", "live-2", "live-9"}) {
    json from_value = raw_json::filter_by_account(value, shop);
    json from_raw = raw_json::filter_by_account(raw, shop);
    ASSERT_TRUE(raw_json::is_raw(from_raw));
    EXPECT_EQ(raw_json::text(from_raw), jsonutil::canonical(from_value)) << shop;
  }
  json one = raw_json::filter_by_account(value, "live-1");
  EXPECT_EQ(one["accounts"].size(), 1u);
  EXPECT_EQ(one["sessions"].size(), 2u);  // c1, and "dup" whose last accountId wins
  EXPECT_EQ(one["messages"].size(), 1u);
  EXPECT_EQ(one["cloudBackup"], value["cloudBackup"]);

  // Escapes in the written text decode before comparing; a later duplicate wins.
  json written = raw_json::wrap(
      R"({"messages":[{"accountId":"live-\u0031"},{"accountId":"live-1","accountId":"x"},{"accountId":"live-2","accountId":"live-1"}]})");
  // The middle message goes because its last accountId is "x". The kept ones retain their
  // spelling, escape and duplicate included.
  EXPECT_EQ(raw_json::text(raw_json::filter_by_account(written, "live-1")),
            R"({"messages":[{"accountId":"live-\u0031"},{"accountId":"live-2","accountId":"live-1"}]})");
}

TEST(RawJson, SetMemberKeepsKeyOrderAndReplaces) {
  json value = {{"accounts", json::array()}, {"customers", json::array()}, {"cloudBackup", 1}};
  json raw = raw_json::wrap(jsonutil::canonical(value));
  json status = {{"running", true}, {"error", "正在同步"}};
  raw_json::set_member(raw, "cloudBackup", status);
  value["cloudBackup"] = status;
  EXPECT_EQ(raw_json::text(raw), jsonutil::canonical(value));
  raw_json::set_member(raw, "zz", 1);
  // "a" is set after "zz" but sorts first, so appending at the end would not match the value's
  // text.
  raw_json::set_member(raw, "a", 2);
  value["zz"] = 1;
  value["a"] = 2;
  EXPECT_EQ(raw_json::to_text(raw), raw_json::to_text(value));
  auto back = raw_json::to_value(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);

  json empty = raw_json::wrap("{}");
  raw_json::set_member(empty, "k", "v");
  EXPECT_EQ(raw_json::text(empty), R"({"k":"v"})");
}

TEST(RawJson, ValidIsStrict) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":[1,-0.5e+3,true,false,null,"x\u00e9\ud83d\ude00"]})", true},
      {"\"\xe4\xbd\xa0\"", true},
      {"[1,]", false},
      {"{\"a\":1", false},
      {"01", false},
      {"1.", false},
      {"\"\x01\"", false},
      {"\"\xff\"", false},
      {"\"\xed\xa0\x80\"", false},  // an encoded surrogate
      {R"("\ud800")", false},
      {R"("\x")", false},
      {"{} {}", false},
      {"", false},
      {" [ ] ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_json::valid(c.text), c.ok) << c.text;
    // Runs the JSON library on the same text, so the two cannot drift apart on these cases.
    EXPECT_EQ(json::accept(c.text), c.ok) << "reader disagrees on " << c.text;
  }
}

TEST(RawJson, OrdinaryRepliesPassThrough) {
  json reply = {{"ok", true}};
  EXPECT_FALSE(raw_json::is_raw(reply));
  EXPECT_FALSE(raw_json::is_raw(json::binary({1, 2, 3})));
  EXPECT_EQ(raw_json::to_text(reply), R"({"ok":true})");
  json list = json::array({1});
  raw_json::set_member(list, "k", 1);
  // An array has no members to set and stays as it was.
  EXPECT_EQ(list, json::array({1}));
}

}  // namespace
}  // namespace tandrel
