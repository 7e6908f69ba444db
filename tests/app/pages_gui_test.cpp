// The business pages of the seeded demo workspace in the real program under Xvfb:
// every page renders on screen without a script error or a policy violation, and a
// workbook goes through the one-shot reader, the preview and the import.
#include <unistd.h>

#include <algorithm>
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

// Collects script errors, rejected promises, policy violations and error toasts
// from the moment it is installed.
constexpr const char* kWatch = R"js(
  if (!window.__watch) {
    window.__watch = [];
    addEventListener('error', (e) => window.__watch.push('error: ' + e.message));
    addEventListener('unhandledrejection', (e) => window.__watch.push('rejection: ' + (e.reason && e.reason.message || e.reason)));
    document.addEventListener('securitypolicyviolation', (e) => window.__watch.push('csp: ' + e.violatedDirective + ' ' + e.blockedURI));
    const original = console.error;
    console.error = (...args) => { window.__watch.push('console: ' + args.join(' ')); original.apply(console, args); };
    new MutationObserver(() => {
      const t = document.getElementById('toast');
      if (t && t.classList.contains('error')) window.__watch.push('toast: ' + t.textContent);
    }).observe(document.getElementById('toast'), { attributes: true, childList: true, characterData: true, subtree: true });
  }
  return true;)js";

class PagesGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_demo("pages", kWatch);
  }


  // A rental shop in the shop filter (so the import asks for no shop), the
  // devices page's import dialog, and `workbook` given to its file button.
  void pick_workbook(const fs::path& workbook) {
    rental_shop_devices();
    if (HasFatalFailure()) return;
    catch_file_choosers();
    click("[data-action=\"rental-excel-open\"]");
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.getElementById('device-import-root');") == true; }));
    click("[data-action=\"rental-excel-file\"]");
    choose_file(workbook);
  }
};

}  // namespace

TEST_F(PagesGuiTest, EveryBusinessPageOfTheDemoWorkspaceShowsWithoutErrors) {
  struct Page {
    const char* key;
    const char* marker;  // a selector that only this page draws
  } pages[] = {
      {"home", ".stat-card"},       {"orders", ".order-table"},  {"items", ".product-grid"},
      {"rules", ".rule-grid"},      {"accounts", ".account-grid"}, {"logs", ".log-table tbody tr"},
      {"rental", ".rental-grid .rental-bar"}, {"devices", ".device-table tbody tr"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.key);
    if (std::string(p.key) == "logs") {
      // A demo shop's login check answers locally and leaves a row in the log.
      s().run("document.querySelector('[data-action=\"verify\"]').click(); return true;");
      ASSERT_TRUE(eventually([&] {
        return s().run("return document.getElementById('toast').textContent === '演示账号无需登录验证';") == true;
      }));
    }
    go_to(p.key);
    EXPECT_EQ(s().run("return !!document.querySelector(arguments[0]);", {p.marker}), true);
    EXPECT_EQ(s().run(kSqueezedIcons), json::array());
    Ink ink = shot(std::string("page-") + p.key);
    EXPECT_GT(ink.dark, 2000) << "the page shows little text";
  }
  // The rental board of the seeded shops: bookings laid out from script, the today line placed.
  go_to("rental");
  auto board = s().run(
      "const bars = [...document.querySelectorAll('.rental-bar')];"
      "return { bars: bars.length, placed: bars.every((b) => b.style.gridColumn.includes('/')),"
      " today: !!document.querySelector('.rental-today-line') && document.querySelector('.rental-today-line').style.left !== '',"
      " paging: document.querySelector('.list-pagination span').textContent };");
  EXPECT_GT(board["bars"].get<int>(), 0) << board.dump();
  EXPECT_EQ(board["placed"], true);
  EXPECT_EQ(board["today"], true);
  EXPECT_NE(board["paging"].get<std::string>().find("台设备"), std::string::npos) << board.dump();
  EXPECT_EQ(watched(), json::array());
}

TEST_F(PagesGuiTest, AWorkbookIsReadInTheWorkerPreviewedAndImported) {
  pick_workbook(fs::path(TANDREL_SOURCE_DIR) / "tests/app/data/two-devices.xlsx");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually(
      [&] {
        return s().run("const b = document.querySelector('[data-action=\"rental-excel-commit\"]');"
                       "return !!document.querySelector('.import-counts') && !!b && !b.disabled;") == true;
      },
      tandrel::testing::kHungWait))
      << s().run("const r = document.getElementById('device-import-root'); return r ? r.textContent : '';").dump();
  shot("import-preview");
  auto preview = s().run(
      "return { counts: document.querySelector('.import-counts').textContent.replace(/\\s+/g, ''),"
      " commit: document.querySelector('[data-action=\"rental-excel-commit\"]').textContent };");
  EXPECT_NE(preview["counts"].get<std::string>().find("共2台通过2问题0"), std::string::npos) << preview.dump();
  EXPECT_EQ(preview["commit"], "导入 2 台设备");
  click("[data-action=\"rental-excel-commit\"]");
  ASSERT_TRUE(eventually([&] {
    return s().run("const t = document.getElementById('toast'); return t.textContent === '已导入 2 台设备';") == true;
  }));
  // The imported devices are stored: the devices page finds them by their serial.
  ASSERT_TRUE(eventually([&] { return s().run("return !document.getElementById('device-import-root');") == true; }));
  s().run(
      "const q = document.getElementById('device-management-query'); q.value = 'GUI-IMPORT';"
      "document.querySelector('[data-action=\"rental-manage-search\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] {
    return s().run("return [...document.querySelectorAll('.device-table .serial')].some((c) => c.textContent === 'GUI-IMPORT-001');") ==
           true;
  })) << "the imported device is not listed";
  EXPECT_EQ(watched(), json::array());
}

// A workbook saved from Python spells every non-ASCII character as a numeric reference: the
// real program's worker shows its emoji and Extension B characters as written, through its own
// reader (the import sheet) and the spreadsheet library (the other sheet, which holds a link).
TEST_F(PagesGuiTest, AWorkbookWrittenFromPythonShowsItsCharactersAsWritten) {
  pick_workbook(fs::path(TANDREL_SOURCE_DIR) / "tests/web/fixtures/openpyxl-references.xlsx");
  if (HasFatalFailure()) return;
  // Every row of the table, its name, group and status cells as lines joined by " / ".
  constexpr const char* kRows = R"js(
    return Array.from(document.querySelectorAll('.import-table tbody tr'), (r) => [1, 2, 3].map((i) =>
      r.cells[i].innerText.split('\n').map((t) => t.trim()).filter(Boolean).join(' / ')));)js";
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('[data-action=\"rental-excel-errors\"]');") == true; },
                         tandrel::testing::kHungWait))
      << s().run("const r = document.getElementById('device-import-root'); return r ? r.textContent : '';").dump();
  // The problem row shows first; then every row.
  click("[data-action=\"rental-excel-errors\"]");
  ASSERT_TRUE(eventually([&] { return s().run(kRows).size() == 3; })) << s().run(kRows).dump();
  shot("import-preview-references");
  EXPECT_EQ(s().run(kRows), json::parse(R"([
    ["📷 富士 X-T5 / CAM-𠮷-001", "相机 📦 / 热门🔥、𠮷野家", "可排期 / ID-😀1"],
    ["𠮷野家 灯 / 💡-0002", "𩸽 / 🏷️", "维修中 / 未关联商品"],
    ["手机 📱 / PH-0003", "未分组", "😀 可排期 / 未关联商品"]])"));
  EXPECT_EQ(s().run("return document.querySelector('.import-ignored').textContent;"), "以下列不导入：𠮷 颜色");

  s().run("const f = document.getElementById('device-import-sheet'); f.value = '📷 清单';"
          "f.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  ASSERT_TRUE(eventually([&] {
    json rows = s().run(kRows);
    return rows.size() == 1 && rows[0][0] == "𠮷 三脚架 / TRI-😀";
  }, tandrel::testing::kHungWait)) << s().run(kRows).dump();
  shot("import-preview-references-other-sheet");
  EXPECT_EQ(watched(), json::array());
}

// Page scripts shared with the page tests: reachable.js answers the named controls on show
// that the user cannot reach (outside the window and not brought in by scrolling an area the
// user scrolls), look.js the faults of look on show.

// How many lines of text an element shows: the distinct tops of its text's boxes.
constexpr const char* kLines = R"js(
  const el = document.querySelector(arguments[0]);
  if (!el) return -1;
  const tops = new Set();
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
  }
  return tops.size;)js";

TEST_F(PagesGuiTest, AtThreeWindowSizesEveryPageKeepsItsLookAndEveryControlCanBeReached) {
  const std::string reachable = page_script("reachable.js");
  const std::string look = page_script("look.js");
  const char* keys[] = {"home", "orders", "items", "rules", "accounts", "logs", "rental", "devices"};
  struct Size {
    int width, height;
  } sizes[] = {{1050, 700}, {1440, 900}, {1920, 1080}};
  for (const auto& size : sizes) {
    const std::string suffix = "-" + std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(suffix);
    resize(size.width, size.height);
    if (HasFatalFailure()) return;
    for (const char* key : keys) {
      SCOPED_TRACE(key);
      go_to(key);
      s().run_async("window.scrollTo(0, 0); const done = arguments[0];"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
      shot(std::string("page-") + key + suffix);
      EXPECT_EQ(s().run(reachable), json::array());
      EXPECT_EQ(s().run(look), json::array());
    }
    // The add card comes after the demo shops, below the fold.
    s().run_async("document.querySelector('.nav-item[data-page=\"accounts\"]').click(); const done = arguments[0];"
                  "requestAnimationFrame(() => { document.querySelector('.add-card').scrollIntoView({ block: 'center' });"
                  " requestAnimationFrame(() => requestAnimationFrame(() => done(true))); });");
    shot("add-card" + suffix);
    // The booking drawer of the board's first bar, to look at.
    go_to("rental");
    click(".rental-bar");
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#drawer wa-drawer')?.open;") == true; }));
    eventually([&] {  // the drawer's slide-in has ended
      return s().run("return document.getAnimations().every((a) => a.playState !== 'running');") == true;
    });
    shot("booking-drawer" + suffix);
    s().run("document.querySelector('#drawer wa-drawer').open = false; return true;");
  }
  EXPECT_EQ(watched(), json::array());
}

TEST_F(PagesGuiTest, ShortPhrasesKeepToOneLineAtTheSmallestWindow) {
  resize(1050, 700);
  if (HasFatalFailure()) return;
  go_to("home");
  EXPECT_EQ(s().run(kLines, {".summary-note"}), 2) << "the note is two phrases, one per line";
  for (const char* key : {"rental", "devices"}) {
    go_to(key);
    EXPECT_EQ(s().run(kLines, {".crumb"}), 1) << key;
    EXPECT_EQ(s().run("return document.querySelector('.crumb').getBoundingClientRect().height <= 20;"), true) << key;
  }
  go_to("accounts");
  click("[data-action=\"add-account\"]");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#modal .login-intro p');") == true; }));
  EXPECT_EQ(s().run(kLines, {"#modal .login-intro p"}), 2) << "the intro is two phrases, one per line";
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  shot("add-account-1050x700");
  EXPECT_EQ(watched(), json::array());
}

// Saturated pixels in a box of the screen: colour emoji have many, the empty boxes
// drawn for glyphs no font holds have none.
static long colour_pixels(const Image& img, int left, int top, int width, int height) {
  long n = 0;
  for (int y = std::max(0, top); y < std::min(img.height, top + height); ++y)
    for (int x = std::max(0, left); x < std::min(img.width, left + width); ++x) {
      auto p = img.at(x, y);
      if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 80) ++n;
    }
  return n;
}

TEST_F(PagesGuiTest, TheDeviceDialogTheSidePanelTheEmojiPickerAndTheStandaloneWindowLookRight) {
  const std::string look = page_script("look.js");
  resize(1050, 700);
  if (HasFatalFailure()) return;
  // The device dialog of a rental shop: the shop filter narrowed to it, so no shop is asked for.
  const char* kFilter =
      "const f = document.getElementById('account-filter');"
      "const o = arguments[0] ? f.querySelector('option[value^=\"demo-rental-\"]') : f.querySelector('option[value=\"all\"]');"
      "if (!o) return false;"
      "f.value = o.getAttribute('value'); f.dispatchEvent(new Event('change', { bubbles: true })); return true;";
  ASSERT_EQ(s().run(kFilter, {true}), true) << "the demo workspace has no rental shop";
  go_to("devices");
  click(".device-tools [data-action=\"rental-device-new\"]");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#modal [data-action=\"rental-device-photo-reset\"]');") == true; }))
      << s().run("return document.getElementById('toast').textContent;").dump();
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  shot("device-dialog-1050x700");
  EXPECT_EQ(s().run(look), json::array());
  s().run("document.querySelector('#modal [data-action=\"close-modal\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return !document.querySelector('#modal wa-dialog');") == true; }));
  ASSERT_EQ(s().run(kFilter, {false}), true);

  // The chat desk's side panel, tab by tab, on the first demo conversation.
  go_to("chat");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.inbox #message-input');") == true; }));
  struct Tab {
    const char* key;
    const char* part;
  } tabs[] = {{"staff", ".staff-card"}, {"customer", ".customer-head"}, {"orders", ".order-lookup"}};
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab.key);
    s().run("document.querySelector('[data-desk-launch=\"' + arguments[0] + '\"]').click(); return true;", {tab.key});
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.desk-panel:not([hidden]) ' + arguments[0]);", {tab.part}) == true; }));
    frames();
    shot(std::string("side-panel-") + tab.key + "-1050x700");
    EXPECT_EQ(s().run(look), json::array());
  }

  // The emoji picker draws every emoji in colour. The window sits at the screen's corner
  // with no frame, so page and screen coordinates agree.
  s().command("POST", "/window/rect", json{{"x", 0}, {"y", 0}});
  s().run("document.querySelector('[data-action=\"desk-emoji\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.emoji-picker');") == true; }));
  frames();
  json glyphs = s().run(
      "return [...document.querySelectorAll('.emoji-picker .emoji')].filter((e) => !e.textContent.startsWith('[')).map((e) => {"
      " const r = e.getBoundingClientRect();"
      " return { emoji: e.textContent, x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }; });");
  ASSERT_GE(glyphs.size(), 10u) << glyphs.dump();
  Image img = grab_screen(g_x->display.name());
  keep_shot(img, "emoji-picker-1050x700");
  for (const auto& g : glyphs) {
    EXPECT_GT(colour_pixels(img, g["x"], g["y"], g["w"], g["h"]), 20) << g.dump() << " is drawn without colour";
  }
  s().run("document.querySelector('[data-action=\"desk-emoji\"]').click(); return true;");

  // A conversation in its own window: the way back is a flat chip whose arrow points back.
  const std::string main = open_chat_window("return !!document.querySelector('wa-button.return-main');");
  if (HasFailure()) return;
  frames();
  shot("standalone-return");
  EXPECT_EQ(s().run(look), json::array());
  s().switch_to(main);
  EXPECT_EQ(watched(), json::array());
}

TEST_F(PagesGuiTest, DialogsToastsAndTheKeyboardAtThreeWindowSizes) {
  const std::string toast_facts = page_script("toast-clear.js");
  auto settled = [&] {
    eventually([&] { return s().run("return document.getAnimations().every((a) => a.playState !== 'running');") == true; });
  };
  auto dialog_open = [&] {
    EXPECT_TRUE(layer_shown("#modal wa-dialog"));
  };
  auto close_dialog = [&] {
    s().run("document.querySelector('#modal wa-dialog').open = false; return true;");
    EXPECT_TRUE(eventually([&] { return s().run("return !document.querySelector('#modal wa-dialog');") == true; }));
  };
  // The error toast, held in view from the moment it is seen until it is
  // released: a loaded machine can take longer than its five seconds to read
  // where the page put it and to take the screenshot.
  auto error_toast = [&] {
    EXPECT_TRUE(eventually([&] {
      return s().run(R"js(
        const t = document.getElementById('toast');
        if (t.className !== 'visible error') return false;
        window.heldToast?.disconnect();  // a call that came back late may have held it already
        window.heldToast = new MutationObserver(() => { if (t.className !== 'visible error') t.className = 'visible error'; });
        window.heldToast.observe(t, { attributes: true, attributeFilter: ['class'] });
        return true;)js") == true;
    }));
    settled();
  };
  // Its time is over by now on any machine: it goes as the page would let it go.
  auto release_toast = [&] {
    s().run("window.heldToast?.disconnect(); document.getElementById('toast').className = ''; return true;");
  };
  auto press_enter = [&] {
    const json key = {{"type", "key"}, {"id", "keyboard"},
                      {"actions", json::array({json{{"type", "keyDown"}, {"value", "\xEE\x80\x87"}}, json{{"type", "keyUp"}, {"value", "\xEE\x80\x87"}}})}};
    s().command("POST", "/actions", json{{"actions", json::array({key})}});
    s().command("DELETE", "/actions", std::nullopt);
  };
  struct Size {
    int width, height;
  } sizes[] = {{1050, 700}, {1440, 900}, {1920, 1080}};
  for (const auto& size : sizes) {
    const std::string suffix = "-" + std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(suffix);
    resize(size.width, size.height);
    if (HasFatalFailure()) return;

    // A rule without keywords is refused: the error toast is above the dialog, clear of its controls.
    go_to("rules");
    click("[data-action=\"new-rule\"]");
    dialog_open();
    s().run("document.querySelector('[data-action=\"save-rule\"]').click(); return true;");
    error_toast();
    EXPECT_EQ(s().run(toast_facts), toast_clear());
    shot("rule-error-toast" + suffix);
    release_toast();
    close_dialog();

    // The shop select of a rule being edited fades once.
    click("[data-action=\"edit-rule\"]");
    dialog_open();
    EXPECT_EQ(s().run("let el = document.getElementById('form-account');"
                      "let shown = 1; while (el) { shown *= Number(getComputedStyle(el).opacity); el = el.parentElement || el.getRootNode().host || null; }"
                      "return Math.round(shown * 1000) / 1000;"),
              0.55);
    shot("rule-edit" + suffix);
    close_dialog();

    // A device without a name is refused the same way; one with a name is shown marked.
    s().run("const o = document.querySelector('#account-filter option[value^=\"demo-rental-\"]');"
            "const f = document.getElementById('account-filter');"
            "if (o && f.value !== o.getAttribute('value')) { f.value = o.getAttribute('value'); f.dispatchEvent(new Event('change', { bubbles: true })); }"
            "return true;");
    go_to("devices");
    s().run("document.querySelector('[data-action=\"rental-device-new\"]').click(); return true;");
    ASSERT_TRUE(eventually([&] {
      s().run("document.querySelector('#modal [data-action=\"confirm-account\"]')?.click(); return true;");
      return s().run("return !!document.getElementById('rental-device-name');") == true;
    }));
    dialog_open();
    s().run("document.querySelector('[data-action=\"rental-device-save\"]').click(); return true;");
    error_toast();
    EXPECT_EQ(s().run(toast_facts), toast_clear());
    shot("device-error-toast" + suffix);
    release_toast();
    s().run("document.getElementById('rental-device-name').value = '界面测试相机';"
            "document.getElementById('rental-device-serial').value = 'GUI-SAVED' + arguments[0];"
            "document.querySelector('[data-action=\"rental-device-save\"]').click(); return true;",
            {suffix});
    ASSERT_TRUE(eventually([&] { return s().run("return document.getElementById('toast').textContent === '设备已保存';") == true; }));
    EXPECT_TRUE(eventually([&] {
      return s().run("const row = document.querySelector('.device-table tr.device-marked');"
                     "if (!row) return false; const r = row.getBoundingClientRect();"
                     "return row.querySelector('.serial').textContent === 'GUI-SAVED' + arguments[0] && r.top >= 0 && r.bottom <= innerHeight;",
                     {suffix}) == true;
    }));
    settled();
    shot("device-saved" + suffix);
    s().run("const f = document.getElementById('account-filter'); f.value = 'all';"
            "f.dispatchEvent(new Event('change', { bubbles: true })); return true;");

    // A page chosen from the keyboard takes the focus to its heading.
    s().run("document.querySelector('.nav-item[data-page=\"orders\"]').focus(); return true;");
    press_enter();
    EXPECT_TRUE(eventually([&] {
      return s().run("const el = document.activeElement; return !!el && el.tagName === 'H1' && el.textContent === '订单管理';") == true;
    })) << s().run("const el = document.activeElement; return el ? el.tagName + ' ' + el.textContent.slice(0, 40) : 'none';").dump();
  }

  // Enter in the rename dialog's one field saves the name.
  go_to("accounts");
  click("[data-action=\"rename\"]");
  dialog_open();
  s().run("const f = document.getElementById('new-name'); f.value = '回车改名的店'; f.focus(); return true;");
  press_enter();
  EXPECT_TRUE(eventually([&] {
    return s().run("return !document.querySelector('#modal wa-dialog') && [...document.querySelectorAll('.account-card h3')].some((h) => h.textContent === '回车改名的店');") == true;
  }));
  // The refusals above were asked for; nothing else went wrong.
  EXPECT_EQ(s().run("return (window.__watch || ['watch missing']).filter((w) => !w.startsWith('toast: '));"), json::array());
}

// How much ink a box of the screen holds: the sum of each pixel's darkness
// below the box's lightest pixel (its background), 0..1 a pixel.
static double ink_in(const Image& img, int left, int top, int width, int height) {
  double lightest = 0, sum = 0;
  std::vector<double> grays;
  for (int y = std::max(0, top); y < std::min(img.height, top + height); ++y)
    for (int x = std::max(0, left); x < std::min(img.width, left + width); ++x) {
      auto p = img.at(x, y);
      grays.push_back((0.212656 * p[0] + 0.715158 * p[1] + 0.072186 * p[2]) / 255.0);
      lightest = std::max(lightest, grays.back());
    }
  for (double g : grays) sum += lightest - g;
  return sum;
}

// Characters of CJK Extension B that the common Chinese fonts leave out are
// drawn, not boxed: a saved device named with them shows their glyphs in the
// device list. A missing glyph draws the same box for every character, so the
// dense 𪚥 (four 龍) holding as much ink as the two-stroke 𠀀 means boxes.
TEST_F(PagesGuiTest, CharactersNoCommonFontHoldsAreDrawnNotBoxed) {
  // The window at the screen's corner with no frame: page and screen coordinates agree.
  s().command("POST", "/window/rect", json{{"x", 0}, {"y", 0}});
  s().run("const o = document.querySelector('#account-filter option[value^=\"demo-rental-\"]');"
          "const f = document.getElementById('account-filter');"
          "f.value = o.getAttribute('value'); f.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  go_to("devices");
  click(".device-tools [data-action=\"rental-device-new\"]");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.getElementById('rental-device-name');") == true; }));
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  s().run("document.getElementById('rental-device-name').value = '𠀀𪚥';"
          "document.getElementById('rental-device-serial').value = 'GUI-EXT-B';"
          "document.querySelector('[data-action=\"rental-device-save\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return document.getElementById('toast').textContent === '设备已保存';") == true; }));
  ASSERT_TRUE(eventually([&] { return s().run("return !document.querySelector('#modal wa-dialog');") == true; }));
  // Each character's box on screen, once the saved row is in view and the marks have faded in.
  constexpr const char* kGlyphs = R"js(
    const row = document.querySelector('.device-table tr.device-marked');
    const name = row && row.querySelector('.device-cell strong');
    if (!name || name.textContent !== '𠀀𪚥') return null;
    const r = name.getBoundingClientRect();
    if (r.top < 0 || r.bottom > innerHeight) return null;
    return [0, 2].map((at) => {
      const range = document.createRange();
      range.setStart(name.firstChild, at);
      range.setEnd(name.firstChild, at + 2);
      const b = range.getBoundingClientRect();
      return { x: Math.floor(b.left), y: Math.floor(b.top), w: Math.ceil(b.width), h: Math.ceil(b.height) };
    });)js";
  ASSERT_TRUE(eventually([&] { return s().run(kGlyphs).is_array(); })) << s().run(kGlyphs).dump();
  eventually([&] { return s().run("return document.getAnimations().every((a) => a.playState !== 'running');") == true; });
  frames();
  const json boxes = s().run(kGlyphs);
  Image img = grab_screen(g_x->display.name());
  keep_shot(img, "extension-b-device");
  std::vector<double> ink;
  for (const auto& b : boxes) ink.push_back(ink_in(img, b["x"], b["y"], b["w"], b["h"]));
  EXPECT_GT(ink[0], 3.0) << "𠀀 leaves no ink: " << boxes.dump();
  EXPECT_GT(ink[1], 2 * ink[0]) << "𠀀 and 𪚥 hold alike ink (" << ink[0] << ", " << ink[1]
                                << "): both drawn as the missing-glyph box (scripts/setup installs fonts-hanazono for them)";
  EXPECT_EQ(watched(), json::array());
}
