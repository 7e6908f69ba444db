// Nine windows sending at once while a chat sync and a cloud cycle run: every
// request gets exactly one answer, each the one its window asked for, and
// nothing stalls. The time figures are the benchmark's (bench/window_load).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/window_load.hpp"

using namespace tandrel;
using tandrel::testing::Harness;
using tandrel::testing::WindowLoad;

namespace {

// A sanitizer build on a loaded machine took three minutes for 1,000 requests
// a window (nearly a test's whole limit); it sends a fifth of them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDREL_LOAD_SANITIZED 1
#endif
#endif
#ifdef TANDREL_LOAD_SANITIZED
constexpr int kPerWindow = 200;
#else
constexpr int kPerWindow = 1000;
#endif

TEST(WindowLoad, EveryRequestOfNineWindowsIsAnsweredOnceDuringASyncAndACloudCycle) {
  WindowLoad load;
  Harness& h = load.harness();
  ASSERT_EQ(load.labels().size(), 9u);
  ASSERT_EQ(std::set<std::string>(load.labels().begin(), load.labels().end()).size(), 9u);
  h.clear_lines();

  auto sent = load.send_all(kPerWindow);
  ASSERT_EQ(sent.size(), 2u + 9u * kPerWindow);
  // The bound only ends a stalled run: a sanitizer build on a busy machine takes
  // minutes, and the test's own limit is twenty.
  const std::size_t answered = h.wait_count(WindowLoad::is_reply, sent.size(), std::chrono::seconds(900));
  ASSERT_EQ(answered, sent.size()) << "requests without an answer: the program stalled or lost them";
  // One more request behind all the others: a late second answer would come before its own.
  auto last = h.call("window_context", json::object());
  ASSERT_TRUE(last.ok) << last;

  std::map<long, std::vector<json>> replies;
  for (const auto& line : h.lines())
    if (WindowLoad::is_reply(line)) replies[line["id"].get<long>()].push_back(line);
  ASSERT_EQ(replies.size(), sent.size() + 1);

  std::map<std::string, int> failures;
  for (const auto& s : sent) {
    auto found = replies.find(s.id);
    ASSERT_NE(found, replies.end()) << s.action << " #" << s.id;
    ASSERT_EQ(found->second.size(), 1u) << s.action << " #" << s.id << " answered more than once";
    const json& r = found->second[0];
    if (r["ok"] != true) {
      if (++failures[s.action] == 1) ADD_FAILURE() << load.label(s.window) << " " << s.action << ": " << r.dump();
      continue;
    }
    // Each answer is the one its window asked for.
    const json& v = r["value"];
    const std::string shop = s.window == 0 ? "" : WindowLoad::shop(s.window - 1);
    if (s.action == "snapshot" && s.window > 0) {
      ASSERT_EQ(v["accounts"].size(), 1u) << r.dump().substr(0, 300);
      EXPECT_EQ(v["accounts"][0]["id"], shop);
    } else if (s.action == "snapshot") {
      // Every shop, the demo workspace's among them.
      std::size_t ours = 0;
      for (const auto& a : v["accounts"]) ours += a["id"].get<std::string>().rfind("live-31", 0) == 0;
      EXPECT_EQ(ours, static_cast<std::size_t>(WindowLoad::kShops));
    } else if (s.action == "rule_test" && s.window > 0) {
      ASSERT_EQ(v["matches"].size(), 1u) << r.dump();
      EXPECT_EQ(v["matches"][0]["id"], "rule-" + shop);
    } else if (s.action == "window_context" && s.window > 0) {
      EXPECT_EQ(v["accountId"], shop) << r.dump();
    } else if (s.action == "window_context") {
      EXPECT_TRUE(v.is_null()) << r.dump();
    }
  }
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(h.ended());
}

}  // namespace
