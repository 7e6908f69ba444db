// Every select's open list in the real program under Xvfb, with the 1050 x 700
// window standing at the screen's bottom edge, and partly past it: each list
// opens wholly on the screen, drawn by the page as a white pop-up with the
// chosen entry in the soft yellow (no pop-up window of the platform's comes
// up), and every entry takes the pointer where it is shown. The booking
// drawer's status list also answers the keyboard there, Esc closing the list
// and not the drawer.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/demo_gui.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;

namespace {

XServer* g_x = x_server();

// The display's screen (Xvfb's one screen) and the program's window on it.
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
constexpr int kWidth = 1050, kHeight = 700;

// "\xEE\x80\x8D" is Space, "\xEE\x80\x8A" Alt, "\xEE\x80\x95" ArrowDown,
// "\xEE\x80\x93" ArrowUp, "\xEE\x80\x90" End, "\xEE\x80\x87" Enter, "\xEE\x80\x8C" Escape.
const std::string kSpace = "\xEE\x80\x8D", kAlt = "\xEE\x80\x8A", kDown = "\xEE\x80\x95", kUp = "\xEE\x80\x93",
                  kEnd = "\xEE\x80\x90", kEnter = "\xEE\x80\x87", kEscape = "\xEE\x80\x8C";

// The X windows at the top of the display: a pop-up of the platform's would be one more.
std::set<std::string> top_windows() {
  auto xwininfo = find_program("xwininfo");
  if (!xwininfo) throw std::runtime_error("xwininfo (x11-utils) is not installed");
  std::istringstream in(run_reading({*xwininfo, "-display", g_x->display.name(), "-root", "-children"}, 1).first);
  static const std::regex line(R"re(^\s+(0x[0-9a-f]+) )re");
  std::set<std::string> ids;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) ids.insert(m[1]);
  }
  return ids;
}

// The open list, its place on the screen and its entries (with the select's options).
constexpr const char* kList = R"js(
  const list = document.getElementById('ui-select-list');
  const select = document.getElementById(arguments[0]);
  if (!list || !list.isConnected || !select) return null;
  const r = list.getBoundingClientRect();
  const rows = [...list.querySelectorAll('[role="option"]')].map((row) => {
    const b = row.getBoundingClientRect();
    const o = select.options[Number(row.dataset.index)];
    return { id: row.id, text: row.textContent, value: o.value, enabled: !o.disabled, chosen: row.getAttribute('aria-selected') === 'true',
             x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  });
  return { left: Math.floor(r.left), top: Math.floor(r.top), right: Math.ceil(r.right), bottom: Math.ceil(r.bottom),
           screenX: window.screenX, screenY: window.screenY, innerHeight: window.innerHeight, scrolls: list.scrollHeight > list.clientHeight,
           focused: document.activeElement === select, rows };)js";

class SelectListGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
    start_demo("selects");
  }

  // The window at (x, y) on the screen, 1050 x 700; the page reads that place.
  void place_window(int x, int y) {
    s().command("POST", "/window/rect", json{{"x", x}, {"y", y}, {"width", kWidth}, {"height", kHeight}});
    ASSERT_TRUE(eventually([&] {
      return s().run("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]"
                     " && window.screenX === arguments[2] && window.screenY === arguments[3];",
                     {kWidth, kHeight, x, y}) == true;
    })) << s().run("return [innerWidth, innerHeight, screenX, screenY];").dump();
    frames();
  }

  json list_of(const std::string& id) { return s().run(kList, json::array({id})); }

  // Opens the list of select `id` with the pointer, as the user does.
  json open_list(const std::string& id) {
    click("#" + id);
    json list;
    EXPECT_TRUE(eventually([&] { return !(list = list_of(id)).is_null(); })) << id << ": no list opened";
    return list;
  }

  // The list of `id`, opened at the window's place: wholly on the screen and in
  // the window, drawn as the page draws it, no platform pop-up window; then
  // every entry that can be chosen is chosen by a click on it. Answers how many.
  int check_select(const std::string& id, const std::string& where) {
    SCOPED_TRACE(id + " " + where);
    const auto windows = top_windows();
    json list = open_list(id);
    if (list.is_null()) return 0;
    const int sx = list["screenX"], sy = list["screenY"];
    EXPECT_GE(list["left"].get<int>(), 0);
    EXPECT_GE(list["top"].get<int>(), 0);
    EXPECT_LE(list["bottom"].get<int>(), list["innerHeight"].get<int>()) << list.dump();
    EXPECT_GE(sy + list["top"].get<int>(), 0);
    EXPECT_LE(sy + list["bottom"].get<int>(), kScreenHeight) << "past the screen's bottom edge: " << list.dump();
    EXPECT_LE(sx + list["right"].get<int>(), kScreenWidth);
    EXPECT_TRUE(list["focused"].get<bool>()) << "the select keeps the focus";
    EXPECT_EQ(top_windows(), windows) << "a pop-up window of the platform's came up";

    // On the screen as the user sees it: white with text, the chosen entry soft yellow.
    frames();
    Image img = grab_screen(g_x->display.name());
    keep_shot(img, "select-list-" + id + "-" + where);
    long white = 0, dark = 0, all = 0;
    for (int y = sy + list["top"].get<int>() + 4; y < sy + list["bottom"].get<int>() - 4; ++y)
      for (int x = sx + list["left"].get<int>() + 4; x < sx + list["right"].get<int>() - 4; ++x) {
        if (x < 0 || y < 0 || x >= img.width || y >= img.height) continue;
        auto p = img.at(x, y);
        ++all;
        if (p[0] > 250 && p[1] > 250 && p[2] > 250) ++white;
        if (p[0] + p[1] + p[2] < 450) ++dark;
      }
    EXPECT_GT(all, 0);
    EXPECT_GT(white * 2, all) << "the list is not drawn white on screen";
    EXPECT_GT(dark, 20) << "no entry text on screen";
    for (const auto& row : list["rows"]) {
      if (!row["chosen"].get<bool>()) continue;
      // Beside the text, near the row's left edge.
      const int x = sx + list["left"].get<int>() + 7, y = sy + row["y"].get<int>();
      if (x < 0 || y < 0 || x >= img.width || y >= img.height) continue;
      auto p = img.at(x, y);
      EXPECT_TRUE(std::abs(p[0] - 255) <= 6 && std::abs(p[1] - 242) <= 6 && std::abs(p[2] - 187) <= 6)
          << "the chosen entry is not soft yellow: " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    }

    // Each entry that can be chosen, clicked where it is shown: the driver's
    // click lands on the entry's middle and refuses an entry something covers.
    int chosen = 0;
    const json rows = list["rows"];
    for (const auto& row : rows) {
      if (!row["enabled"].get<bool>()) continue;
      if (list_of(id).is_null() && open_list(id).is_null()) break;
      // An entry scrolled out of a long list's view is scrolled to first, as the user would.
      s().run("const row = document.getElementById(arguments[0]); const list = row.parentElement;"
              "const top = row.offsetTop, bottom = top + row.offsetHeight;"
              "if (top < list.scrollTop || bottom > list.scrollTop + list.clientHeight) list.scrollTop = top - 5; return true;",
              json::array({row["id"]}));
      click("#" + row["id"].get<std::string>());
      EXPECT_TRUE(eventually([&] { return s().run("return document.getElementById(arguments[0])?.value;", json::array({id})) == row["value"]; }))
          << row.dump();
      EXPECT_TRUE(eventually([&] { return list_of(id).is_null(); })) << "a choice closes the list";
      ++chosen;
    }
    EXPECT_GT(chosen, 0);
    return chosen;
  }

  // Closes the open dialog and drawer, dropping the choices made in them.
  void close_layers() {
    ASSERT_TRUE(eventually([&] {
      return s().run("const drop = document.querySelector('.discard-ask [data-discard=\"drop\"]');"
                     "if (drop) drop.click();"
                     "else for (const d of document.querySelectorAll('#modal wa-dialog, #drawer wa-drawer')) d.open = false;"
                     "return !document.querySelector('#modal wa-dialog[open], #drawer wa-drawer[open]');") == true;
    }));
  }

  // A key pressed with Alt held.
  void press_with_alt(const std::string& key) {
    const json keys = {{"type", "key"}, {"id", "keyboard"},
                       {"actions", json::array({json{{"type", "keyDown"}, {"value", kAlt}}, json{{"type", "keyDown"}, {"value", key}},
                                                json{{"type", "keyUp"}, {"value", key}}, json{{"type", "keyUp"}, {"value", kAlt}}})}};
    s().command("POST", "/actions", json{{"actions", json::array({keys})}});
    s().command("DELETE", "/actions", std::nullopt);
  }
};

}  // namespace

TEST_F(SelectListGuiTest, EveryListOpensWhollyOnScreenAtTheBottomEdgeAndEachEntryTakesAClick) {
  // The window's bottom on the screen's bottom edge.
  place_window(200, kScreenHeight - kHeight);
  if (HasFatalFailure()) return;
  int total = 0;

  // The booking drawer's status, the list the user could not reach.
  open_booking();
  if (HasFatalFailure()) return;
  total += check_select("rental-status", "bottom-edge");
  close_layers();

  // The devices page's filters.
  go_to("devices");
  if (HasFatalFailure()) return;
  for (const char* id : {"device-management-status", "device-management-tag", "account-filter"}) total += check_select(id, "bottom-edge");

  // The device dialog of a rental shop (the filter left on the last shop, a
  // rental one, so no shop is asked for), scrolled to its foot.
  s().run("const f = document.getElementById('account-filter'); const o = f.querySelector('option[value^=\"demo-rental-\"]');"
          "f.value = o.value; f.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  s().run("document.querySelector('.device-tools [data-action=\"rental-device-new\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.getElementById('rental-device-status');") == true; }));
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  for (const char* id : {"rental-device-existing-group", "rental-device-status", "rental-device-item"}) {
    s().run("document.getElementById(arguments[0]).scrollIntoView({ block: 'end' }); return true;", json::array({id}));
    total += check_select(id, "bottom-edge");
  }
  close_layers();

  // A new reply rule: its shop and its way of matching.
  open_new_rule();
  if (HasFatalFailure()) return;
  for (const char* id : {"form-account", "rule-mode"}) total += check_select(id, "bottom-edge");
  close_layers();
  EXPECT_GE(total, 15);
  EXPECT_EQ(watched(), json::array());
}

TEST_F(SelectListGuiTest, WithTheWindowPastTheBottomEdgeTheListStaysOnTheScreenAndTheKeysWorkIt) {
  // The window's lower 250 px below the screen's bottom edge.
  place_window(200, kScreenHeight - kHeight + 250);
  if (HasFatalFailure()) return;
  open_booking();
  if (HasFatalFailure()) return;
  // The status field brought to where the screen ends.
  s().run("const el = document.getElementById('rental-status'); el.scrollIntoView({ block: 'center' }); return true;");
  frames();
  check_select("rental-status", "past-the-edge");

  // The keys, with the list's pop-up never the platform's.
  const auto windows = top_windows();
  s().run("document.getElementById('rental-status').focus(); return true;");
  const json start = s().run("return document.getElementById('rental-status').value;");
  press(kSpace);
  json list;
  ASSERT_TRUE(eventually([&] { return !(list = list_of("rental-status")).is_null(); })) << "Space opens the list";
  EXPECT_LE(list["screenY"].get<int>() + list["bottom"].get<int>(), kScreenHeight) << list.dump();
  // The last entry that can be chosen was chosen above: up one.
  press(kUp);
  press(kEnter);
  ASSERT_TRUE(eventually([&] { return list_of("rental-status").is_null(); }));
  const json next = s().run("return document.getElementById('rental-status').value;");
  EXPECT_NE(next, start) << "Up and Enter chose the entry before";

  press_with_alt(kDown);
  ASSERT_TRUE(eventually([&] { return !list_of("rental-status").is_null(); })) << "Alt+Down opens the list";
  press(kEnd);
  press(kEscape);
  ASSERT_TRUE(eventually([&] { return list_of("rental-status").is_null(); })) << "Esc closes the list";
  frames();
  EXPECT_EQ(s().run("return document.getElementById('rental-status').value;"), next) << "Esc chose nothing";
  EXPECT_EQ(s().run("return !!document.querySelector('#drawer wa-drawer')?.open && !document.querySelector('#drawer .discard-ask');"), true)
      << "Esc closed more than the list";
  EXPECT_EQ(s().run("return document.activeElement && document.activeElement.id;"), "rental-status");
  EXPECT_EQ(top_windows(), windows) << "a pop-up window of the platform's came up";
  shot("select-list-keys-past-the-edge");
  EXPECT_EQ(watched(), json::array());
}
