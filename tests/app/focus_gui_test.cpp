// Focus and edits in the real program under Xvfb at 1050×700, worked with
// keys as the keyboard sends them: a control disabled while the workbook is
// read gets the focus back, the focused control stays in view after paging,
// after a rule save and at each Tab through a tall drawer or dialog, Esc in a
// date field reaches its drawer as in any
// field, and a dialog asks about what differs from what it opened with.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/demo_gui.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"
#include "support/x_keys.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEscape = "\xEE\x80\x8C";
constexpr const char* kEnter = "\xEE\x80\x87";
constexpr const char* kTab = "\xEE\x80\x84";
constexpr const char* kArrowDown = "\xEE\x80\x95";
constexpr unsigned long kEscapeKeysym = 0xff1b;

XServer* g_x = x_server();

// The focused control, as its id or command, and whether the user sees it: a
// pointer at its centre meets it, inside the window and below the top bar.
constexpr const char* kFocus = R"js(
  const el = document.activeElement;
  if (!el || el === document.body) return { focus: 'body', inView: false };
  const r = el.getBoundingClientRect();
  const bar = document.body.classList.contains('devices-page') ? 0 : document.querySelector('.topbar')?.getBoundingClientRect().bottom ?? 0;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return {
    focus: el.getAttribute('data-action') || el.id || el.tagName,
    inView: r.top >= bar && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth && !!hit && (hit === el || el.contains(hit)),
  };)js";

// The focused control, as above, however deep in a layer's own tree (its
// close button), held to every box around it that scrolls or clips as well
// as the window: wholly inside them, and met at its centre, not a footer
// drawn over it.
constexpr const char* kDeepFocus = R"js(
  let el = document.activeElement;
  while (/^WA-(DIALOG|DRAWER)$/.test(el?.tagName) && el.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
  if (!el || el === document.body) return { focus: 'body', inView: false };
  const r = el.getBoundingClientRect();
  let top = 0, bottom = innerHeight, left = 0, right = innerWidth;
  for (let box = el.assignedSlot || el.parentElement || el.getRootNode().host; box && box !== document.documentElement;
       box = box.assignedSlot || box.parentElement || box.getRootNode().host) {
    const st = getComputedStyle(box);
    if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
    const b = box.getBoundingClientRect();
    top = Math.max(top, b.top); bottom = Math.min(bottom, b.bottom); left = Math.max(left, b.left); right = Math.min(right, b.right);
  }
  const hit = el.getRootNode().elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  const host = el.getRootNode().host;
  return {
    focus: (host ? host.tagName + ' ' : '') + (el.getAttribute('data-action') || el.id ||
           `${el.tagName} ${el.getAttribute('aria-label') || el.name || [...el.getRootNode().querySelectorAll('*')].indexOf(el)}`),
    // The layer's own panel holds the focus only as a box around the rest.
    inView: el.tagName === 'DIALOG' || r.top >= top - 1 && r.bottom <= bottom + 1 && r.left >= left - 1 && r.right <= right + 1 && !!hit && (hit === el || el.contains(hit)),
    rect: [r.top, r.bottom, top, bottom],
  };)js";

constexpr const char* kAsked = R"js(
  const ask = document.querySelector(arguments[0] + ' .discard-ask');
  return !!ask && ask.textContent.includes('修改尚未保存，确定放弃吗？') && !!document.querySelector(arguments[0] + ' ' + arguments[1])?.open;)js";

class FocusGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_demo("focus");
    resize(1050, 700);
  }

  json focus() { return s().run(kFocus); }
  // Waits until `want` (a control's id or command) has the focus, in view.
  bool focused_in_view(const std::string& want) {
    return eventually([&] { return focus() == json{{"focus", want}, {"inView", true}}; });
  }
  void focus_on(const std::string& selector) {
    s().run("document.querySelector(arguments[0]).focus(); return true;", {selector});
  }
  bool asked(const std::string& outlet, const std::string& layer) {
    return eventually([&] { return s().run(kAsked, {outlet, layer}) == true; });
  }
  bool gone(const std::string& selector) {
    return eventually([&] { return s().run("return !document.querySelector(arguments[0]);", {selector}) == true; });
  }
  // Opens the booking drawer of the board's first reserved booking.
  void open_booking() {
    go_to("rental");
    ASSERT_EQ(s().run("const b = [...document.querySelectorAll('.rental-bar')].find((x) => x.textContent.includes('已预约'));"
                      "if (!b) return false; b.id = 'gui-bar'; return true;"),
              true)
        << "the board shows no reserved booking";
    click("#gui-bar");
    ASSERT_TRUE(layer_shown("#drawer wa-drawer"));
  }
};

}  // namespace

TEST_F(FocusGuiTest, TheImportDialogsFileButtonAndSheetListTakeTheFocusBackAndItsWorkbookIsAnEdit) {
  rental_shop_devices();
  if (HasFatalFailure()) return;
  catch_file_choosers();
  // Opened and left as it opened: Esc closes it at once.
  click("[data-action=\"rental-excel-open\"]");
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  press(kEscape);
  ASSERT_TRUE(gone("#device-import-root")) << "the dialog as it opened asked before closing";

  click("[data-action=\"rental-excel-open\"]");
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  focus_on("[data-action=\"rental-excel-file\"]");
  press(kEnter);
  choose_file(fs::path(TANDREL_SOURCE_DIR) / "tests/web/fixtures/openpyxl-references.xlsx");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.import-counts');") == true; }, tandrel::testing::kHungWait));
  EXPECT_TRUE(focused_in_view("rental-excel-file")) << focus().dump();

  // To the sheet list (past 下载模板) and down to the other sheet.
  press(kTab);
  press(kTab);
  ASSERT_EQ(focus()["focus"], "device-import-sheet");
  press(kArrowDown);
  ASSERT_TRUE(eventually([&] {
    return s().run("const f = document.getElementById('device-import-sheet'); return f.value === '📷 清单' && !f.disabled"
                   " && document.querySelectorAll('.import-table tbody tr').length === 1;") == true;
  }, tandrel::testing::kHungWait)) << s().run("return document.getElementById('device-import-root').textContent;").dump();
  EXPECT_TRUE(focused_in_view("device-import-sheet")) << focus().dump();

  // The workbook read is what the dialog did not open with: Esc asks.
  press(kEscape);
  ASSERT_TRUE(asked("#modal", "wa-dialog")) << "the dialog with a workbook closed without asking";
  shot("import-workbook-asks-1050x700");
  click("#modal [data-discard=\"drop\"]");
  EXPECT_TRUE(gone("#device-import-root"));
  EXPECT_EQ(watched(), json::array());
}

TEST_F(FocusGuiTest, APictureChosenAndTakenBackIsNoEditOfTheDeviceDialog) {
  rental_shop_devices();
  if (HasFatalFailure()) return;
  catch_file_choosers();
  click(".device-tools [data-action=\"rental-device-new\"]");
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  click("#modal [data-action=\"rental-device-photo\"]");
  choose_file(fs::path(TANDREL_SOURCE_DIR) / "public/brand/tandrel-icon.png");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#rental-device-preview img[src^=\"data:image/jpeg\"]');") == true; }));
  press(kEscape);
  ASSERT_TRUE(asked("#modal", "wa-dialog")) << "a picture chosen is an edit";
  click("#modal [data-discard=\"keep\"]");
  ASSERT_TRUE(gone("#modal .discard-ask"));

  // 使用商品图: the new device is back to no picture of its own, as it opened.
  click("#modal [data-action=\"rental-device-photo-reset\"]");
  ASSERT_TRUE(gone("#rental-device-preview img[src^=\"data:image/jpeg\"]"));
  press(kEscape);
  EXPECT_TRUE(gone("#modal wa-dialog")) << "the dialog as it opened asked before closing";
  EXPECT_EQ(watched(), json::array());
}

TEST_F(FocusGuiTest, EscInADateFieldWhosePickerIsClosedReachesTheDrawer) {
  open_booking();
  if (HasFatalFailure()) return;
  // The picker closed: the unchanged drawer closes at once.
  focus_on("#rental-end");
  press(kEscape);
  ASSERT_TRUE(gone("#drawer wa-drawer")) << "Esc in the date field did nothing";

  open_booking();
  if (HasFatalFailure()) return;
  const std::string note = s().run("return document.getElementById('rental-note').value;").get<std::string>() + "abc";
  focus_on("#rental-note");
  for (const char* key : {"a", "b", "c"}) press(key);
  ASSERT_EQ(s().run("return document.getElementById('rental-note').value;"), note);
  // The picker open (a click on the field): the desktop gives the first Esc
  // to the picker, which closes, and the page never sees it; the next one,
  // the picker closed, reaches the drawer, which asks, keeping the note.
  click("#rental-end");
  frames();
  shot("date-picker-open-1050x700");
  s().run("window.__escapes = 0; addEventListener('keydown', (e) => { if (e.key === 'Escape') window.__escapes += 1; }, true); return true;");
  if (auto failed = x_key(g_x->display.name(), kEscapeKeysym)) GTEST_SKIP() << *failed;
  ASSERT_FALSE(x_key(g_x->display.name(), kEscapeKeysym));
  ASSERT_TRUE(asked("#drawer", "wa-drawer")) << "Esc in the date field did nothing";
  EXPECT_EQ(s().run("return window.__escapes;"), 1) << "the page saw the picker's Esc";
  shot("date-field-esc-asks-1050x700");
  EXPECT_EQ(s().run("return document.getElementById('rental-note').value;"), note);
  click("#drawer [data-discard=\"drop\"]");
  EXPECT_TRUE(gone("#drawer wa-drawer"));
  EXPECT_EQ(watched(), json::array());
}

TEST_F(FocusGuiTest, TheFocusedControlStaysInViewAfterPagingAndAfterARuleSave) {
  // Enter on 下一页 at the bottom of the orders list: the new page from its top.
  go_to("orders");
  const std::string first_row = "const r = document.querySelector('.order-table tbody tr'); const b = r.getBoundingClientRect();"
                                "return { id: r.querySelector('small').textContent, top: b.top >= 0 && b.bottom <= innerHeight };";
  const json page_one = s().run(first_row);
  s().run("document.querySelector('[data-action=\"orders-page-next\"]').scrollIntoView({ block: 'end' }); return true;");
  focus_on("[data-action=\"orders-page-next\"]");
  press(kEnter);
  ASSERT_TRUE(eventually([&] { return s().run(first_row)["id"] != page_one["id"]; }));
  EXPECT_TRUE(focused_in_view("orders-page-next")) << focus().dump();
  EXPECT_EQ(s().run(first_row)["top"], true) << "the new page is not shown from its top";
  shot("orders-next-focus-1050x700");

  // A new rule written and saved from the keyboard: the page scrolls to its
  // card, and the focus goes with it.
  go_to("rules");
  focus_on(".toolbar-actions [data-action=\"new-rule\"]");
  press(kEnter);
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  focus_on("#rule-name");
  for (const char* key : {"s", "h", "i", "p", kTab, "s", "h", "i", "p"}) press(key);
  focus_on("#rule-reply");
  for (const char* key : {"o", "k"}) press(key);
  ASSERT_EQ(s().run("return [document.getElementById('rule-name').value, document.getElementById('rule-keywords').value, document.getElementById('rule-reply').value];"),
            json::parse(R"(["ship", "ship", "ok"])"));
  press(kTab);
  press(kTab);
  ASSERT_EQ(focus()["focus"], "save-rule");
  press(kEnter);
  ASSERT_TRUE(eventually([&] { return s().run("return document.getElementById('toast').textContent === '回复规则已保存';") == true; }));
  ASSERT_TRUE(gone("#modal wa-dialog"));
  EXPECT_TRUE(focused_in_view("edit-rule")) << focus().dump();
  EXPECT_EQ(s().run("return document.activeElement.closest('.rule-card')?.classList.contains('rule-marked') ?? false;"), true)
      << "the focus is not on the rule just saved";
  shot("rule-saved-focus-1050x700");
  EXPECT_EQ(watched(), json::array());
}

TEST_F(FocusGuiTest, ControlsDisabledWhileTheyWorkTakeTheFocusBackAfterAPointerClick) {
  // A command button: disabled while its command runs, then given the focus back.
  go_to("devices");
  if (HasFatalFailure()) return;
  const char* refresh = ".heading-actions [data-action=\"refresh\"]";
  click(refresh);
  ASSERT_TRUE(eventually([&] { return s().run("return !document.body.classList.contains('busy');") == true; }));
  EXPECT_TRUE(focused_in_view("refresh")) << focus().dump();

  rental_shop_devices();
  if (HasFatalFailure()) return;
  catch_file_choosers();
  click("[data-action=\"rental-excel-open\"]");
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  click("[data-action=\"rental-excel-file\"]");
  choose_file(fs::path(TANDREL_SOURCE_DIR) / "tests/web/fixtures/openpyxl-references.xlsx");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.import-counts');") == true; }, tandrel::testing::kHungWait));
  EXPECT_TRUE(focused_in_view("rental-excel-file")) << focus().dump();

  // The other sheet, from the page's list with the pointer.
  click("#device-import-sheet");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#ui-select-list [role=option]');") == true; }));
  ASSERT_EQ(s().run("const row = [...document.querySelectorAll('#ui-select-list [role=option]')].find((r) => r.textContent === '📷 清单');"
                    "if (!row) return false; row.id = 'gui-sheet-row'; return true;"),
            true);
  click("#gui-sheet-row");
  ASSERT_TRUE(eventually([&] {
    return s().run("const f = document.getElementById('device-import-sheet'); return f.value === '📷 清单' && !f.disabled"
                   " && document.querySelectorAll('.import-table tbody tr').length === 1;") == true;
  }, tandrel::testing::kHungWait));
  EXPECT_TRUE(focused_in_view("device-import-sheet")) << focus().dump();
  shot("import-sheet-pointer-focus-1050x700");
  EXPECT_EQ(watched(), json::array());
}

// Tab through every control of the booking drawer and of the device dialog,
// tall enough at this size to scroll: each focused control is wholly in view,
// none under the layer's footer or header.
TEST_F(FocusGuiTest, TabbingThroughATallLayerKeepsEachFocusedControlInView) {
  struct Layer {
    std::string name;
    std::function<void()> open;
    // Where the walk starts (empty: at the layer's first stop): the drawer's
    // long list of devices is passed over, from the stop before its note on.
    std::string start;
  };
  const std::vector<Layer> layers = {
      {"booking drawer", [&] { open_booking(); }, "#rental-note"},
      {"device dialog", [&] {
         go_to("devices");
         click("[data-action=\"rental-device\"]");
         ASSERT_TRUE(layer_shown("#modal wa-dialog"));
       }, ""},
  };
  for (const Layer& layer : layers) {
    SCOPED_TRACE(layer.name);
    layer.open();
    if (HasFatalFailure()) return;
    if (!layer.start.empty())
      ASSERT_EQ(s().run("const to = document.querySelector(arguments[0]); const layer = to?.closest('wa-drawer, wa-dialog');"
                        "const all = layer ? [...layer.querySelectorAll('*')].filter((e) => e === to || (e.tabIndex >= 0 && !e.disabled)) : [];"
                        "const i = all.indexOf(to); if (i < 1) return false; all[i - 1].focus(); return true;",
                        {layer.start}),
                true)
          << layer.start;
    std::vector<std::string> seen;
    for (int i = 0; i < 40; ++i) {
      press(kTab);
      frames();
      const json f = s().run(kDeepFocus);
      const std::string name = f["focus"].get<std::string>();
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) break;
      seen.push_back(name);
      EXPECT_EQ(f["inView"], true) << name << " " << f["rect"];
      if (f["inView"] != true) shot("focus-out-of-view-" + std::to_string(i));
    }
    std::string order;
    for (const auto& n : seen) order += n + "; ";
    EXPECT_GT(seen.size(), 3u) << order;
    press(kEscape);
    if (eventually([&] { return s().run("return !!document.querySelector('[data-discard=\"drop\"]');") == true; },
                   std::chrono::seconds(2)))
      click("[data-discard=\"drop\"]");
    ASSERT_TRUE(gone("#modal wa-dialog") && gone("#drawer wa-drawer"));
  }
  EXPECT_EQ(watched(), json::array());
}
