// Standalone chat windows: labels, opening once, drafts handed over, return,
// close, context, the snapshot cut and the window's navigation rules.
#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto.hpp"
#include "support/dispatch_env.hpp"
#include "app/windows.hpp"

using namespace tandrel;
using tandrel::testing::DispatchEnv;

namespace {

// On a success this returns the dumped value in a marked string, so a comparison with an expected
// message fails and shows what the call answered.
std::string error_of(const ActionResult& r) { return r ? "<success: " + r->dump() + ">" : r.error(); }

// The tests start from one stored shop with one conversation, s1. They act through env.call, whose
// optional third argument names the calling window, then read the shell's recorded lines with
// take_lines. That read empties the record, so it also marks where the next step's counts begin.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.seed_shop("demo-studio", "演示工作室");
    env.seed_session("demo-studio", "s1", "小王");
    env.take_lines();
  }
  DispatchEnv env;
};

}  // namespace

TEST(ChatLabel, Md5OfShopBarConversation) {
  // The separator is hashed even when the conversation is empty, so a shop window is keyed by
  // "demo-studio|" and not by the bare shop id.
  EXPECT_EQ(windows::chat_window_label("demo-studio", ""), "chat-" + crypto::md5_hex("demo-studio|"));
  EXPECT_EQ(windows::chat_window_label("A", " s1 "), "chat-" + crypto::md5_hex("A| s1 "));
  EXPECT_EQ(windows::chat_window_label("A", "").size(), 5u + 32u);
}

TEST_F(WindowsTest, OpenTwiceOpensOneWindow) {
  auto first = env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s1"}, {"x", 10}, {"y", 20}});
  ASSERT_TRUE(first) << first.error();
  // Whole-object comparison: a fresh open must carry no "existing" member, the sign by which the
  // concurrent test tells a new window from a found one.
  EXPECT_EQ(*first, (json{{"ok", true}}));
  const auto label = windows::chat_window_label("demo-studio", "s1");
  auto opens = DispatchEnv::ops(env.take_lines(), "open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["label"], label);
  EXPECT_EQ(opens[0]["title"], "小王 · 演示工作室");
  EXPECT_EQ(opens[0]["url"], "tandrel://localhost/index.html");
  EXPECT_EQ(opens[0]["width"], 820);
  EXPECT_EQ(opens[0]["height"], 760);
  EXPECT_EQ(opens[0]["minWidth"], 600);
  EXPECT_EQ(opens[0]["minHeight"], 560);
  EXPECT_EQ(opens[0]["bridge"], true);
  // The label is a one-way hash, so the registry binding is what leads from a window back to its
  // shop and conversation.
  EXPECT_EQ(env.registry().find(label), (windows::WindowBinding{"demo-studio", "s1"}));

  auto second = env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s1"}, {"draft", "别存我"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (json{{"existing", true}, {"ok", true}}));
  auto lines = env.take_lines();
  EXPECT_TRUE(DispatchEnv::ops(lines, "open").empty());
  EXPECT_EQ(DispatchEnv::ops(lines, "focus").size(), 1u);
  // Reopening only focuses the window, so the draft sent along is dropped and not stored.
  EXPECT_FALSE(env.find("drafts", "demo-studio", "s1"));
}

TEST_F(WindowsTest, ShopWindowForEmptyOrMissingConversation) {
  // The shop id is trimmed before it is looked up and hashed; the label below has no spaces in it.
  // Conversation ids get no such trimming.
  auto a = env.call("window_open", {{"accountId", " demo-studio "}});
  ASSERT_TRUE(a) << a.error();
  auto opens = DispatchEnv::ops(env.take_lines(), "open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["label"], "chat-" + crypto::md5_hex("demo-studio|"));
  EXPECT_EQ(opens[0]["title"], "演示工作室 · 独立工作台");
  EXPECT_EQ(opens[0]["width"], 1020);
  EXPECT_EQ(opens[0]["minWidth"], 760);
  auto b = env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", ""}});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["existing"], true);
}

TEST_F(WindowsTest, ConcurrentOpensOfOneNewWindowBuildItOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and needs no lock. The failing
  // placeholder makes a result that was not filled in stop the test below.
  std::vector<ActionResult> results(4, fail("not run"));
  for (int i = 0; i < 4; ++i)
    threads.emplace_back(
        [&, i] { results[i] = env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s1"}}); });
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    if (!r->contains("existing")) ++fresh;
  }
  // Of the four answers three must say "existing". If lookup and build were not one step, two
  // threads could both find nothing and both build.
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(DispatchEnv::ops(env.take_lines(), "open").size(), 1u);
}

TEST_F(WindowsTest, OpenRefusals) {
  // A row breaks one rule while the rest of its payload is valid, so the message shows which check
  // refused it. The 101-byte shop id is one byte over its limit.
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      {{{"sessionId", "s1"}}, "accountId 不能为空且不能超过 100 字节"},
      {{{"accountId", std::string(101, 'a')}}, "accountId 不能为空且不能超过 100 字节"},
      {{{"accountId", "nobody"}}, "记录不存在"},
      {{{"accountId", "demo-studio"}, {"sessionId", " s1"}}, "记录不存在"},  // used as given
      {{{"accountId", "demo-studio"}, {"sessionId", "s1"}, {"draft", std::string(16001, 'x')}}, "草稿过长"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(env.call("window_open", c.payload)), c.error) << c.payload.dump();
  EXPECT_TRUE(DispatchEnv::ops(env.take_lines(), "open").empty());
  EXPECT_EQ(env.registry().size(), 0u);

  // An open window does not excuse a missing conversation.
  ASSERT_TRUE(env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s1"}}));
  // Deletes the conversation while its window is open. The record check must run before the search
  // for an existing window, or the next call would succeed by focusing it.
  ASSERT_TRUE(env.with_db([](Db& db) { return delete_record(db, "sessions", "demo-studio", "s1"); }));
  EXPECT_EQ(error_of(env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s1"}})), "记录不存在");
}

TEST_F(WindowsTest, DraftHandedOverUntrimmedAndLongDraftsAllowed) {
  // 9,003 bytes: two spaces, 9,000 letters and a newline. The outer whitespace would reveal any
  // trimming on the way to the drafts record.
  const std::string long_draft = "  " + std::string(9000, 'x') + "\n";
  auto r = env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s1"}, {"draft", long_draft}});
  ASSERT_TRUE(r) << r.error();
  auto draft = env.find("drafts", "demo-studio", "s1");
  ASSERT_TRUE(draft);
  EXPECT_EQ((*draft)["text"], long_draft);

  // Blank drafts are not stored (and do not delete anything either).
  env.seed_session("demo-studio", "s2");
  ASSERT_TRUE(env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s2"}, {"draft", " \n\t "}}));
  EXPECT_FALSE(env.find("drafts", "demo-studio", "s2"));
}

TEST_F(WindowsTest, ContextReturnAndCloseFromMainAndFromAChatWindow) {
  // Without a label the call comes from the main window, which has no conversation of its own:
  // context is null, and return and close are refused.
  EXPECT_TRUE(env.call("window_context")->is_null());
  EXPECT_EQ(error_of(env.call("window_return")), "已在主工作台");
  EXPECT_EQ(error_of(env.call("window_close")), "请使用主窗口关闭按钮");
  EXPECT_TRUE(env.take_lines().empty());

  ASSERT_TRUE(env.call("window_open", {{"accountId", "demo-studio"}}));
  const auto label = windows::chat_window_label("demo-studio", "");
  env.take_lines();

  auto ctx = env.call("window_context", json::object(), label);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(*ctx, (json{{"accountId", "demo-studio"}, {"sessionId", ""}}));

  auto back = env.call("window_return", json::object(), label);
  ASSERT_TRUE(back) << back.error();
  auto lines = env.take_lines();
  auto returns = DispatchEnv::events(lines, "chat-return");
  ASSERT_EQ(returns.size(), 2u);  // every window, the caller included
  EXPECT_EQ(returns[0]["payload"], (json{{"accountId", "demo-studio"}, {"sessionId", ""}}));
  auto focus = DispatchEnv::ops(lines, "focus");
  ASSERT_FALSE(focus.empty());
  EXPECT_EQ(focus.back()["label"], "main");
  EXPECT_TRUE(DispatchEnv::events(lines, "workspace-changed").empty());

  auto closed = env.call("window_close", json::object(), label);
  ASSERT_TRUE(closed) << closed.error();
  lines = env.take_lines();
  EXPECT_EQ(DispatchEnv::ops(lines, "destroy").size(), 1u);
  auto changed = DispatchEnv::events(lines, "workspace-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed[0]["payload"], (json{{"source", label}}));
  // Shell and registry must both let go of the label: a binding left behind could make the next
  // open report an existing window that is no longer there.
  EXPECT_FALSE(env.shell().has_window(label));
  EXPECT_FALSE(env.registry().find(label));

  // Gone from the registry: the page of a just-destroyed window is refused,
  // and opening again builds a fresh window.
  EXPECT_EQ(error_of(env.call("window_context", json::object(), label)), "当前窗口无权访问本地数据");
  auto again = env.call("window_open", {{"accountId", "demo-studio"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (json{{"ok", true}}));
}

TEST_F(WindowsTest, ReturnWithoutMainWindow) {
  ASSERT_TRUE(env.call("window_open", {{"accountId", "demo-studio"}}));
  const auto label = windows::chat_window_label("demo-studio", "");
  env.shell().run_main([&] { env.shell().destroy("main"); });
  env.take_lines();
  EXPECT_EQ(error_of(env.call("window_return", json::object(), label)), "主工作台已关闭，请重新打开客户端");
  // The main window is checked before the event goes out, so a refused return leaves no
  // chat-return behind for the pages to act on.
  EXPECT_TRUE(DispatchEnv::events(env.take_lines(), "chat-return").empty());
}

TEST_F(WindowsTest, ChatWindowLoadsOnlyAppPagesAndOpensNoOtherWindow) {
  ASSERT_TRUE(env.call("window_open", {{"accountId", "demo-studio"}, {"sessionId", "s1"}}));
  const auto label = windows::chat_window_label("demo-studio", "s1");
  auto& shell = env.shell();
  EXPECT_TRUE(shell.run_main([&] { return shell.user_navigate(label, "tandrel://localhost/index.html?x=1"); }));
  EXPECT_FALSE(shell.run_main([&] { return shell.user_navigate(label, "https://www.pellow.example/im"); }));
  // Same host and path as the app page, refused for its https scheme: matching on the host alone
  // would let it through.
  EXPECT_FALSE(shell.run_main([&] { return shell.user_navigate(label, "https://localhost/index.html"); }));
  // Comparing with an optional false demands an actual refusal; an empty optional, meaning no
  // answer, fails too.
  EXPECT_EQ(shell.run_main([&] { return shell.new_window_request(label, "https://example.com/"); }),
            std::optional<bool>(false));
}

TEST(FilterSnapshot, KeepsOnlyOneShop) {
  // Accounts are matched by "id", the other lists by "accountId". The odd entries probe this: an
  // account with only an accountId, a bare number and a numeric accountId must be dropped without
  // an exception.
  json snap = {{"accounts", {{{"id", "A"}}, {{"id", "B"}}, {{"accountId", "A"}}}},
               {"rentalSettings", {{{"accountId", "B"}, {"id", "B"}}, {{"accountId", "A"}, {"id", "A"}}, 5}},
               {"sessions", json::array()},
               {"logs", {{{"accountId", "A"}, {"id", 2}}, {{"accountId", 7}}}},
               {"cloudBackup", {{"configured", false}}}};
  json cut = windows::filter_snapshot(snap, "A");
  EXPECT_EQ(cut["accounts"], (json{{{"id", "A"}}}));
  EXPECT_EQ(cut["rentalSettings"], (json{{{"accountId", "A"}, {"id", "A"}}}));
  EXPECT_EQ(cut["sessions"], json::array());
  EXPECT_EQ(cut["logs"], (json{{{"accountId", "A"}, {"id", 2}}}));
  EXPECT_EQ(cut["cloudBackup"], snap["cloudBackup"]);
  // A snapshot that is not an object comes back as it was.
  EXPECT_EQ(windows::filter_snapshot(json::array({1}), "A"), json::array({1}));
}
