// Paging from the keyboard and typed search text in the real program under Xvfb,
// on the seeded demo workspace: Enter twice on 下一页 or 后 14 天 moves on twice
// with the focus kept, and text typed in a search box outlives redraws that are
// not about it.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/demo_gui.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

// The element holding the focus, described for a failure message.
constexpr const char* kFocused =
    "const a = document.activeElement; return a ? a.outerHTML.slice(0, 120) : 'nothing';";

class PagingGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_demo("paging");
    resize(1050, 700);
  }

  // Waits until no command runs and two frames have been drawn since.
  void settled() {
    EXPECT_TRUE(eventually([&] { return s().run("return !document.body.classList.contains('busy');") == true; }));
    frames();
  }

  void type(const std::string& text) {
    for (char c : text) press(std::string(1, c));
  }

  bool focus_on(const std::string& selector) {
    return eventually(
        [&] { return s().run("return !!document.activeElement && document.activeElement.matches(arguments[0]);", {selector}) == true; },
        std::chrono::seconds(10));
  }

  std::string value_of(const std::string& id) {
    return s().run("return String(document.getElementById(arguments[0])?.value ?? '');", {id}).get<std::string>();
  }
};

constexpr const char* kEnter = "\xEE\x80\x87";

}  // namespace

TEST_F(PagingGuiTest, EnterTwiceOnNextPageAndOnTheNextFourteenDaysMovesOnTwiceWithTheFocusKept) {
  struct List {
    const char* page;
    const char* next;      // 下一页's command
    const char* scroller;  // where the list scrolls, or "" for the window
    const char* row;       // a row of the list
  } lists[] = {
      {"orders", "orders-page-next", "", ".order-table tbody tr"},
      {"devices", "rental-manage-next", ".device-list", ".device-table tbody tr"},
      {"rental", "rental-devices-next", ".rental-calendar", ".rental-row:not(.rental-head)"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.page);
    go_to(list.page);
    const std::string next = std::string("[data-action=\"") + list.next + "\"]";
    const std::string pages = s().run("return document.querySelector('.pagination-page').textContent.split(' / ')[1];").get<std::string>();
    ASSERT_GE(std::stoi(pages), 3) << "the demo list is too short to page twice";
    for (int page : {2, 3}) {
      // From the list's end, where 下一页 is.
      s().run("const box = arguments[0] ? document.querySelector(arguments[0]) : document.scrollingElement;"
              "box.scrollTop = box.scrollHeight; document.querySelector(arguments[1]).focus(); return true;",
              {list.scroller, next});
      press(kEnter);
      const std::string shown = std::to_string(page) + " / " + pages;
      ASSERT_TRUE(eventually([&] {
        return s().run("return document.querySelector('.pagination-page').textContent === arguments[0];", {shown}) == true;
      })) << shown;
      settled();
      EXPECT_TRUE(focus_on(next)) << s().run(kFocused).dump();
      // The new page from its first row: in sight and on top, below anything that sticks over it.
      EXPECT_EQ(s().run("const row = document.querySelector(arguments[1]); const r = row.getBoundingClientRect();"
                        "const frame = arguments[0] ? document.querySelector(arguments[0]).getBoundingClientRect() : { top: 0, bottom: innerHeight };"
                        "const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 60), r.top + r.height / 2);"
                        "return r.top >= frame.top && r.bottom <= frame.bottom && !!hit && !!hit.closest(arguments[1]);",
                        {list.scroller, list.row}),
                true);
    }
    Ink ink = shot(std::string("paging-") + list.page + "-1050x700");
    EXPECT_GT(ink.dark, 2000);
    if (std::string(list.page) == "orders") {
      // The status tabs are in reach, not under the top bar.
      EXPECT_EQ(s().run("const t = document.querySelector('.tabs [data-status]'); const r = t.getBoundingClientRect();"
                        "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                        "return !!hit && !!hit.closest('.tabs');"),
                true);
    }
  }

  // 后 14 天 twice from the keyboard: 28 days on, the focus still on it.
  go_to("rental");
  const char* kBegin = "return document.querySelector('.rental-range').textContent.split(' — ')[0];";
  const std::string first = s().run(kBegin).get<std::string>();
  s().run("document.querySelector('[data-action=\"rental-next\"]').focus(); return true;");
  for (int days : {14, 28}) {
    press(kEnter);
    ASSERT_TRUE(eventually([&] {
      return s().run("return Math.round((Date.parse(document.querySelector('.rental-range').textContent.split(' — ')[0])"
                     " - Date.parse(arguments[0])) / 86400000) === arguments[1];",
                     {first, days}) == true;
    })) << days << " days on from " << first << ": " << s().run(kBegin).dump();
    settled();
    EXPECT_TRUE(focus_on("[data-action=\"rental-next\"]")) << s().run(kFocused).dump();
  }
  shot("board-next-days-1050x700");
  EXPECT_EQ(watched(), json::array());
}

TEST_F(PagingGuiTest, TypedSearchTextOutlivesAGroupClickAndABookingSave) {
  // The devices search: typed, not applied, then a group chosen.
  go_to("devices");
  const std::string all = s().run("return document.querySelector('.device-count').textContent;").get<std::string>();
  s().run("document.getElementById('device-management-query').focus(); return true;");
  type("GUI-Q");
  ASSERT_TRUE(eventually([&] { return value_of("device-management-query") == "GUI-Q"; }));
  click(".device-groups [data-action=\"rental-manage-group\"]:not([data-group=\"all\"]):not([data-group=\"ungrouped\"])");
  ASSERT_TRUE(eventually([&] {
    return s().run("return document.querySelector('.device-count').textContent !== arguments[0];", {all}) == true;
  })) << "the group click did not narrow the list";
  settled();
  EXPECT_EQ(value_of("device-management-query"), "GUI-Q");
  shot("typed-devices-1050x700");

  // The board search: typed, then a booking saved in its drawer.
  go_to("rental");
  s().run("document.getElementById('rental-device-query').focus(); return true;");
  type("GUI-B");
  ASSERT_TRUE(eventually([&] { return value_of("rental-device-query") == "GUI-B"; }));
  click(".rental-bar:not(.finished)");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#drawer [data-action=\"rental-save\"]');") == true; }));
  eventually([&] { return s().run("return document.getAnimations().every((a) => a.playState !== 'running');") == true; });
  click("#drawer [data-action=\"rental-save\"]");
  ASSERT_TRUE(eventually([&] {
    return s().run("return document.getElementById('toast').textContent === '租赁排期已保存';") == true;
  })) << s().run("return document.getElementById('toast').textContent;").dump();
  settled();
  EXPECT_EQ(value_of("rental-device-query"), "GUI-B");
  s().run("document.querySelector('#drawer wa-drawer').open = false; return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return !document.querySelector('#drawer wa-drawer');") == true; }));
  EXPECT_EQ(value_of("rental-device-query"), "GUI-B");
  shot("typed-board-1050x700");

  // Enter in the box applies it, as 搜索 does: no demo device matches.
  const char* rows = "return document.querySelectorAll('.rental-row:not(.rental-head)').length;";
  ASSERT_GT(s().run(rows).get<int>(), 0);
  s().run("document.getElementById('rental-device-query').focus(); return true;");
  press(kEnter);
  ASSERT_TRUE(eventually([&] { return s().run(rows).get<int>() == 0; })) << s().run(rows).dump();
  EXPECT_EQ(value_of("rental-device-query"), "GUI-B");
  shot("searched-board-1050x700");
  EXPECT_EQ(watched(), json::array());
}

TEST_F(PagingGuiTest, KeysInTheOrdersSearchBoxNarrowTheListFromItsFirstPageAndLeaveTheBoxAlone) {
  go_to("orders");
  click("[data-action=\"orders-page-next\"]");
  ASSERT_TRUE(eventually([&] { return s().run("return document.querySelector('.pagination-page').textContent.startsWith('2 / ');") == true; }));
  settled();
  s().run("const f = document.getElementById('search'); f.__kept = true; f.focus(); return true;");
  // Every row shown holds the text, and the list starts again from its first page.
  const char* kNarrowed =
      "const rows = [...document.querySelectorAll('.order-table tbody tr')];"
      "return rows.length > 0 && rows.every((r) => r.textContent.toLowerCase().includes(arguments[0]))"
      " && document.querySelector('.pagination-page').textContent.startsWith('1 / ');";
  type("ps5");
  ASSERT_TRUE(eventually([&] { return s().run(kNarrowed, {"ps5"}) == true; })) << value_of("search");
  // A key in the middle: the caret stays where it was put.
  press("\xEE\x80\x92");  // ArrowLeft
  press("\xEE\x80\x92");
  press("\xEE\x80\x83");  // Backspace
  ASSERT_TRUE(eventually([&] { return value_of("search") == "s5"; })) << value_of("search");
  ASSERT_TRUE(eventually([&] { return s().run(kNarrowed, {"s5"}) == true; }));
  settled();
  EXPECT_EQ(s().run("const f = document.getElementById('search');"
                    "return { kept: f.__kept === true, focused: document.activeElement === f, caret: f.input.selectionStart };"),
            (json{{"kept", true}, {"focused", true}, {"caret", 0}}));
  Ink ink = shot("searched-orders-1050x700");
  EXPECT_GT(ink.dark, 2000);
  EXPECT_EQ(watched(), json::array());
}
