// The booking drawer and the order detail of the seeded demo workspace in the
// real program under Xvfb: a device pick is an edit the drawer asks about on
// every way out, the order detail under the drawer shows the booking as saved,
// and the drawer's error toast covers none of its controls.
#include <unistd.h>

#include <filesystem>
#include <functional>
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

constexpr const char* kEscape = "\xEE\x80\x8C";

XServer* g_x = x_server();

constexpr const char* kAsked = R"js(
  const ask = document.querySelector('#drawer .discard-ask');
  return !!ask && ask.textContent.includes('修改尚未保存，确定放弃吗？')
    && !!document.querySelector('#drawer wa-drawer')?.open;)js";

class DialogsGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_demo("dialogs");
    resize(1050, 700);
  }

  bool drawer_gone() {
    return eventually([&] { return s().run("return !document.querySelector('#drawer wa-drawer');") == true; });
  }

  // Marks the first match of a script's search with an id, for a real click on it.
  bool mark(const std::string& find, const std::string& id) {
    return s().run("const el = (() => {" + find + "})(); if (!el) return false; el.id = arguments[0]; return true;", {id}) == true;
  }
};

}  // namespace

TEST_F(DialogsGuiTest, ADevicePickInTheBookingDrawerIsAskedAboutOnEveryWayOut) {
  go_to("rental");
  ASSERT_TRUE(mark("return [...document.querySelectorAll('.rental-bar')].find((b) => b.textContent.includes('已预约'));", "gui-bar"))
      << "the board shows no reserved booking";
  click("#gui-bar");
  ASSERT_TRUE(layer_shown("#drawer wa-drawer"));
  ASSERT_TRUE(mark("return document.querySelector('#rental-device-ids input[data-device]:checked:not([disabled])');", "gui-pick"))
      << "the booking has no device that can be turned off";
  click("#gui-pick");
  ASSERT_EQ(s().run("return document.getElementById('gui-pick').checked;"), false);

  struct Way {
    const char* name;
    std::function<void()> leave;
  } ways[] = {
      {"Esc", [&] { press(kEscape); }},
      {"close button", [&] { s().run("document.querySelector('#drawer wa-drawer').shadowRoot.querySelector('[part~=\"close-button\"]').click(); return true;"); }},
      {"关闭", [&] { click("#drawer [data-action=\"rental-drawer-close\"]"); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    way.leave();
    ASSERT_TRUE(eventually([&] { return s().run(kAsked) == true; })) << "the drawer closed without asking";
    EXPECT_EQ(s().run("return document.getElementById('gui-pick')?.checked;"), false) << "the pick was lost";
    if (std::string(way.name) == "Esc") shot("drawer-pick-asks-1050x700");
    click("#drawer [data-discard=\"keep\"]");
    ASSERT_TRUE(eventually([&] { return s().run("return !document.querySelector('#drawer .discard-ask');") == true; }));
    EXPECT_EQ(s().run("return !!document.querySelector('#drawer wa-drawer')?.open;"), true);
  }

  // The pick back as stored: nothing to lose, 关闭 closes at once.
  click("#gui-pick");
  click("#drawer [data-action=\"rental-drawer-close\"]");
  EXPECT_TRUE(drawer_gone()) << s().run("return document.querySelector('#drawer')?.textContent.slice(0, 200);").dump();
  EXPECT_EQ(watched(), json::array());
}

TEST_F(DialogsGuiTest, TheOrderDetailUnderTheDrawerShowsTheBookingAsSavedThere) {
  go_to("orders");
  ASSERT_TRUE(mark("const b = [...document.querySelectorAll('.order-table [data-action=\"rental-order\"]')].find((x) => x.textContent.includes('已预约'));"
                   "return b && b.closest('tr').querySelector('[data-action=\"order-detail\"]');",
                   "gui-detail"))
      << "the first orders page shows no reserved booking";
  click("#gui-detail");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#modal wa-dialog')?.open && !!document.querySelector('#modal .rental-summary');") == true; }));
  const std::string summary = "return document.querySelector('#modal .rental-summary p')?.textContent;";
  const std::string before = s().run(summary).get<std::string>();

  click("#modal [data-action=\"rental-order\"]");
  ASSERT_TRUE(layer_shown("#drawer wa-drawer"));
  // The booking's device off; on instead the first ready one that the page finds free on those days.
  ASSERT_TRUE(mark("return document.querySelector('#rental-device-ids input[data-device]:checked:not([disabled])');", "gui-off"));
  const std::string off = s().run("return document.getElementById('gui-off').closest('label').textContent;").get<std::string>();
  EXPECT_EQ(off, before) << "the drawer edits another booking than the detail shows";
  click("#gui-off");
  json on = s().run(R"js(
    for (const el of document.querySelectorAll('#rental-device-ids input[data-device]:not(:checked):not([disabled]):not(#gui-off)')) {
      el.click();
      if (!document.getElementById('rental-form-feedback').classList.contains('warning')) return el.closest('label').textContent;
      el.click();
    }
    return null;)js");
  ASSERT_TRUE(on.is_string()) << "no free device to move the booking to";
  ASSERT_NE(on, off);

  click("#drawer [data-action=\"rental-save\"]");
  ASSERT_TRUE(eventually([&] { return s().run("return document.getElementById('toast').textContent === '租赁排期已保存';") == true; }))
      << s().run("return document.getElementById('toast').textContent;").dump();
  ASSERT_TRUE(eventually([&] { return s().run(summary) == on; })) << s().run(summary).dump() << " instead of " << on.dump();
  EXPECT_EQ(s().run("return document.querySelector('#modal .rental-summary').textContent.includes(arguments[0]);", {off}), false);
  EXPECT_EQ(s().run("return !!document.querySelector('#modal wa-dialog')?.open;"), true);

  // The drawer shows what was saved and lets the user go without a question.
  press(kEscape);
  ASSERT_TRUE(drawer_gone());
  // The detail itself in the picture, without the toast that may lie over it.
  s().run("document.getElementById('toast').className = ''; return true;");
  eventually([&] { return s().run("return document.getAnimations().every((a) => a.playState !== 'running');") == true; });
  shot("order-detail-after-drawer-save-1050x700");
  EXPECT_EQ(s().run(summary), on);
  EXPECT_EQ(watched(), json::array());
}

TEST_F(DialogsGuiTest, TheDrawersErrorToastCoversNoneOfItsControlsAtTheSmallestWindow) {
  go_to("rental");
  ASSERT_TRUE(mark("return [...document.querySelectorAll('.rental-bar')].find((b) => b.textContent.includes('已预约'));", "gui-bar"));
  click("#gui-bar");
  ASSERT_TRUE(layer_shown("#drawer wa-drawer"));
  // A rental that ends before it starts: the back end refuses it.
  s().run("const end = document.getElementById('rental-end'); end.value = '2000-01-01';"
          "end.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  click("#drawer [data-action=\"rental-save\"]");
  ASSERT_TRUE(eventually([&] {
    return s().run(R"js(
      const t = document.getElementById('toast');
      if (t.className !== 'visible error') return false;
      window.heldToast?.disconnect();
      window.heldToast = new MutationObserver(() => { if (t.className !== 'visible error') t.className = 'visible error'; });
      window.heldToast.observe(t, { attributes: true, attributeFilter: ['class'] });
      return true;)js") == true;
  }));
  eventually([&] { return s().run("return document.getAnimations().every((a) => a.playState !== 'running');") == true; });
  const json facts = s().run(page_script("toast-clear.js"));
  shot("toast-drawer-1050x700");
  s().run("window.heldToast?.disconnect(); document.getElementById('toast').className = ''; return true;");
  EXPECT_EQ(facts, toast_clear());
  EXPECT_EQ(watched(), json::array());
}

// A drawer or a dialog too tall for the window scrolls with the page's own
// thin scrollbar, not the engine's overlay one, whose fading in and out
// repainted the window frame after frame each time the layer opened or scrolled.
TEST_F(DialogsGuiTest, TallLayersScrollWithThePagesThinScrollbar) {
  go_to("rental");
  struct Layer {
    const char* name;
    const char* opener;  // script answering the control that opens it
    const char* layer;
    const char* close;
  } layers[] = {
      {"booking drawer", "return document.querySelector('.rental-bar:not(.finished)');", "#drawer wa-drawer",
       "#drawer [data-action=\"rental-drawer-close\"]"},
      {"device dialog", "return document.querySelector('.rental-label [data-action=\"rental-device\"]');", "#modal wa-dialog",
       "#modal [data-action=\"close-modal\"]"},
  };
  for (const auto& l : layers) {
    SCOPED_TRACE(l.name);
    ASSERT_TRUE(mark(l.opener, "gui-opener")) << "nothing opens it";
    click("#gui-opener");
    ASSERT_TRUE(layer_shown(l.layer));
    const json box = s().run(
        "const b = document.querySelector(arguments[0]).shadowRoot.querySelector('[part~=\"body\"]');"
        "return { overflows: b.scrollHeight > b.clientHeight, bar: b.offsetWidth - b.clientWidth };",
        {l.layer});
    ASSERT_EQ(box["overflows"], true) << "its content fits: nothing to scroll at this size";
    EXPECT_EQ(box["bar"], 5) << "its scrollbar is not the page's 5px one";
    shot(std::string("scrollbar-") + (l.layer[1] == 'd' ? "drawer" : "dialog") + "-1050x700");
    click(l.close);
    ASSERT_TRUE(eventually([&] { return s().run("return !document.querySelector(arguments[0]);", {l.layer}) == true; }));
  }
  EXPECT_EQ(watched(), json::array());
}
