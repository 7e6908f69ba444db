// Layout under long lists in the real program under Xvfb, on the seeded demo
// workspace: a list searched down to one page is painted as it is laid out
// (its paging bar included), the quick-reply filter keeps its height beside a
// long reply list, and the booking drawer's device list is one Tab stop.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>
#include <set>
#include <tuple>
#include <utility>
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

constexpr const char* kEnter = "\xEE\x80\x87";
constexpr const char* kTab = "\xEE\x80\x84";
constexpr const char* kDown = "\xEE\x80\x95";

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Pixels of `box` that differ between two screenshots by more than a rounding
// step in any channel, outside `pictures`: the engine may scale a picture or
// icon more finely in a later paint, which says nothing of stale text.
long differing(const Image& a, const Image& b, const Box& box, const std::vector<Box>& pictures = {}) {
  long n = 0;
  const auto in_picture = [&](int x, int y) {
    return std::any_of(pictures.begin(), pictures.end(),
                       [&](const Box& p) { return x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h; });
  };
  for (int y = std::max(0, box.y); y < std::min({a.height, b.height, box.y + box.h}); ++y)
    for (int x = std::max(0, box.x); x < std::min({a.width, b.width, box.x + box.w}); ++x) {
      if (in_picture(x, y)) continue;
      auto p = a.at(x, y), q = b.at(x, y);
      if (std::abs(p[0] - q[0]) > 24 || std::abs(p[1] - q[1]) > 24 || std::abs(p[2] - q[2]) > 24) ++n;
    }
  return n;
}

class LayoutGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_composited_demo();
    // At the screen's corner with no frame: page and screen coordinates agree.
    s().command("POST", "/window/rect", json{{"x", 0}, {"y", 0}});
  }

  // The demo workspace as start_demo opens it, but drawn as the program draws
  // for its users: composited (in software here), where a part of the page
  // left unrepainted shows.
  void start_composited_demo() {
    home_ = std::filesystem::temp_directory_path() /
            ("tandrel-layout-gui-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    const std::filesystem::path data = home_ / ".local/share/local.pellow.assistant";
    std::filesystem::create_directories(data);
    tandrel::testing::seed_signed_in_session((data / "assistant.sqlite3").string());
    driver_.start(g_x->display.name(), home_, {}, /*composited=*/true);
    session_ = std::make_unique<Session>(driver_.base(), TANDREL_TEST_BINARY, std::vector<std::string>{"main"});
    session_->go("tandrel://localhost/index.html");
    if (!eventually([&] { return s().run("return !!document.querySelector('.sidebar')") == true; }, tandrel::testing::kHungWait))
      throw std::runtime_error("the workspace never opened");
    s().run(kWatchErrors);
    s().run("document.querySelector('.mode-switch [data-mode=\"demo\"]').click(); return true;");
    if (!eventually([&] { return s().run("return !!document.querySelector('.mode-banner')") == true; }))
      throw std::runtime_error("the demo workspace never opened");
  }

  void settled() {
    EXPECT_TRUE(eventually([&] { return s().run("return !document.body.classList.contains('busy');") == true; }));
    frames();
  }

  void type(const std::string& text) {
    for (char c : text) press(std::string(1, c));
  }

  Box box_of(const std::string& selector) {
    json r = s().run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];",
                     {selector});
    return {r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
  }

  // The boxes of the pictures and icons drawn on the page, a pixel wider each way.
  std::vector<Box> pictures() {
    json r = s().run("return [...document.querySelectorAll('img, svg, canvas')].map(e => e.getBoundingClientRect())"
                     ".filter(r => r.width > 0 && r.height > 0)"
                     ".map(r => [Math.floor(r.left) - 1, Math.floor(r.top) - 1, Math.ceil(r.width) + 2, Math.ceil(r.height) + 2]);");
    std::vector<Box> out;
    for (const auto& b : r) out.push_back({b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()});
    return out;
  }

  Image screen(const std::string& name) {
    frames();
    Image img = grab_screen(g_x->display.name());
    keep_shot(img, name);
    return img;
  }

  std::string bar_text() {
    return s().run("return document.querySelector('.list-pagination span')?.textContent ?? '';").get<std::string>();
  }
};

}  // namespace

TEST_F(LayoutGuiTest, AListSearchedDownToOnePageIsPaintedAsItIsLaidOut) {
  resize(1440, 900);
  if (HasFatalFailure()) return;
  struct List {
    const char* page;
    const char* field;  // the search box's input
    const char* card;   // the list's card, paging bar included
    const char* term;      // empty: the first row's order id
    const char* scroller;  // where the list scrolls, or "" for the window
  } lists[] = {
      {"devices", "#device-management-query", ".device-card", "CAMERA-003", ".device-list"},
      {"rental", "#rental-device-query", ".rental-card", "CAMERA-003", ".rental-calendar"},
      {"orders", "#search", ".search-results > .card", "", ""},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.page);
    go_to(list.page);
    if (HasFatalFailure()) return;
    const std::string before = bar_text();
    ASSERT_NE(before, "") << "the list has no paging bar";
    std::string term = list.term;
    if (term.empty())
      term = s().run("return document.querySelector('.order-table [data-action=\"order-detail\"]').getAttribute('data-id');").get<std::string>();
    // From the list's end, scrolled there as a user looking for the bar does.
    s().run("const box = arguments[0] ? document.querySelector(arguments[0]) : document.scrollingElement;"
            "box.scrollTop = box.scrollHeight; return true;",
            {std::string(list.scroller)});
    frames();
    // The user's own keys: a click into the box, the term, Enter.
    click(std::string(list.field));
    type(term);
    press(kEnter);
    ASSERT_TRUE(eventually([&] { return bar_text() != before && bar_text().find(" 1–25") == std::string::npos; }))
        << before << " → " << bar_text();
    settled();
    EXPECT_EQ(s().run("return document.querySelector('.pagination-page').textContent;"), "1 / 1");
    // What is on screen, against what a full repaint (the window resized and
    // back) draws of the same layout.
    const Box card = box_of(list.card);
    ASSERT_GT(card.h, 100);
    const Image searched = screen(std::string("searched-") + list.page + "-1440x900");
    resize(1441, 900);
    resize(1440, 900);
    settled();
    const Box again = box_of(list.card);
    ASSERT_EQ(std::make_tuple(again.x, again.y, again.w, again.h), std::make_tuple(card.x, card.y, card.w, card.h));
    const Image repainted = screen(std::string("repainted-") + list.page + "-1440x900");
    EXPECT_LE(differing(searched, repainted, card, pictures()), 40) << "the list's card is painted stale after the search; " << bar_text();
    // The bar is the card's last row on a short page too.
    EXPECT_EQ(s().run("const card = document.querySelector(arguments[0]).getBoundingClientRect();"
                      "const bar = document.querySelector(arguments[0] + ' .list-pagination').getBoundingClientRect();"
                      "return card.bottom - bar.bottom <= 2;",
                      {std::string(list.card)}),
              true);
  }
  EXPECT_EQ(watched(), json::array());
}

TEST_F(LayoutGuiTest, TheQuickReplyGroupFilterKeepsItsHeightBesideALongReplyList) {
  go_to("chat");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.session[data-session]');") == true; }));
  const std::string shop = s().run("return document.querySelector('.session[data-session]').getAttribute('data-account');").get<std::string>();
  // Twelve more replies, saved as the page saves them, then the page loaded again.
  for (int i = 0; i < 12; ++i) {
    json r = s().run_async(
        "const done = arguments[2];"
        "window.__bridge.invoke('request', { action: 'quick_save', payload: { accountId: arguments[0], id: '', name: '布局回复 ' + arguments[1],"
        " group: arguments[1] % 2 ? '售后' : '售前', shortcut: 'gui' + arguments[1], text: '您好，今天下单今天发货，顺丰包邮。'.repeat(3) } })"
        ".then(() => done(true), (e) => done(String(e && e.message)));",
        {shop, i});
    ASSERT_EQ(r, true) << r.dump();
  }
  // Out of the demo workspace and back: the page reads the workspace again.
  s().run("document.querySelector('.mode-switch [data-mode=\"live\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return !document.querySelector('.mode-banner');") == true; }));
  s().run("document.querySelector('.mode-switch [data-mode=\"demo\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.mode-banner');") == true; }));
  for (auto [width, height] : {std::pair{1050, 700}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(width, height);
    go_to("chat");
    if (HasFatalFailure()) return;
    s().run("document.querySelector('.session[data-session][data-account=\"' + arguments[0] + '\"]').click(); return true;", {shop});
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.conversation-head');") == true; }));
    if (s().run("return !!document.querySelector('.desk-panel:not([hidden]) #desk-group');") != true)
      click("[data-desk-launch=\"quick\"]");
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.desk-panel:not([hidden]) #desk-group');") == true; }));
    settled();
    json sizes = s().run(
        "const body = document.getElementById('desk-body');"
        "const g = document.getElementById('desk-group').getBoundingClientRect();"
        "const hit = document.elementFromPoint(g.left + g.width / 2, g.top + g.height / 2);"
        "return { group: g.height, search: document.getElementById('desk-search').getBoundingClientRect().height,"
        " scrolls: body.scrollHeight > body.clientHeight, reachable: !!hit && !!hit.closest('#desk-group') };");
    screen("quick-replies-" + std::to_string(width) + "x" + std::to_string(height));
    EXPECT_EQ(sizes["scrolls"], true) << sizes.dump();
    EXPECT_EQ(sizes["reachable"], true) << sizes.dump();
    EXPECT_GE(sizes["group"].get<double>(), 28) << sizes.dump();
    EXPECT_LE(std::abs(sizes["group"].get<double>() - sizes["search"].get<double>()), 1) << sizes.dump();
    EXPECT_EQ(s().run(page_script("squeezed-controls.js")), json::array());
  }
  // Usable: clicked, its list opens; a group chosen there narrows the replies.
  click("#desk-group");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.select-list [role=\"option\"]');") == true; }))
      << "the filter's list did not open";
  const int after_sale = s().run("return [...document.getElementById('desk-group').options].findIndex((o) => o.value === '售后');").get<int>();
  ASSERT_GE(after_sale, 0);
  click(".select-list [data-index=\"" + std::to_string(after_sale) + "\"]");
  ASSERT_TRUE(eventually([&] { return s().run("return document.getElementById('desk-group').value === '售后';") == true; }));
  EXPECT_TRUE(eventually([&] {
    return s().run("const cards = [...document.querySelectorAll('#desk-body .reply-card small:first-of-type')];"
                   "return cards.length > 0 && cards.every((s) => s.textContent.startsWith('售后'));") == true;
  }));
  EXPECT_EQ(watched(), json::array());
}

TEST_F(LayoutGuiTest, TheBookingDrawerReachesSaveInAFewTabsPastHundredsOfDevices) {
  resize(1440, 900);
  if (HasFatalFailure()) return;
  open_booking();
  if (HasFatalFailure()) return;
  json picks = s().run(
      "const box = document.getElementById('rental-device-ids');"
      "return { rows: Number(box.getAttribute('aria-rowcount')), role: box.getAttribute('role'),"
      " stops: [...box.querySelectorAll('[data-device]')].filter((el) => el.tabIndex >= 0).length };");
  ASSERT_GE(picks["rows"].get<int>(), 250) << "the demo booking's shop has too few devices: " << picks.dump();
  EXPECT_EQ(picks["role"], "grid");
  EXPECT_EQ(picks["stops"], 1) << picks.dump();
  EXPECT_EQ(s().run(page_script("squeezed-controls.js")), json::array());
  // Scrolled, the list shows its devices at once, the lower half as the upper.
  s().run("const box = document.getElementById('rental-device-ids'); box.scrollTop += box.clientHeight * 2; return true;");
  frames();
  const Box list = box_of("#rental-device-ids");
  const Image scrolled = screen("booking-drawer-scrolled-1440x900");
  for (const Box half : {Box{list.x + 4, list.y + 4, list.w - 8, list.h / 2 - 4}, Box{list.x + 4, list.y + list.h / 2, list.w - 8, list.h / 2 - 4}}) {
    long dark = 0;
    for (int y = half.y; y < half.y + half.h; ++y)
      for (int x = half.x; x < half.x + half.w; ++x) {
        auto p = scrolled.at(x, y);
        if (p[0] + p[1] + p[2] < 450) ++dark;
      }
    EXPECT_GT(dark, 150) << "part of the scrolled device list is blank";
  }
  // The drawer's first field is the device list; from there to 保存排期 by Tab.
  s().run("document.querySelector('#rental-device-ids [data-device][tabindex=\"0\"]').focus(); return true;");
  const std::string first = s().run("return document.activeElement.dataset.device;").get<std::string>();
  press(kDown);
  ASSERT_TRUE(eventually([&] { return s().run("return document.activeElement?.dataset?.device ?? '';") != first; }))
      << "the arrow key did not move within the list";
  json path = json::array();
  for (int i = 0; i < 40; ++i) {
    press(kTab);
    frames();
    json at = s().run("const a = document.activeElement; return a ? (a.dataset.device ? 'device' : a.getAttribute('data-action') || a.id || a.tagName) : '';");
    path.push_back(at);
    if (at == "rental-save") break;
  }
  screen("booking-drawer-tabs-1440x900");
  ASSERT_EQ(path.back(), "rental-save") << path.dump();
  // The dates take a Tab for each of their parts; the devices take none.
  EXPECT_LE(path.size(), 20u) << path.dump();
  EXPECT_LE(std::set<json>(path.begin(), path.end()).size(), 10u) << path.dump();
  for (const auto& stop : path) EXPECT_NE(stop, "device") << path.dump();
  EXPECT_EQ(watched(), json::array());
}

TEST_F(LayoutGuiTest, NoControlIsSqueezedBelowItsOwnHeightOnAnyPageAtTheSmallestWindow) {
  resize(1050, 700);
  if (HasFatalFailure()) return;
  for (const char* page : {"home", "chat", "devices", "rental", "orders", "items", "rules", "accounts", "logs"}) {
    SCOPED_TRACE(page);
    if (s().run("return !!document.querySelector('.nav-item[data-page=\"' + arguments[0] + '\"]');", {std::string(page)}) != true) continue;
    go_to(page);
    if (HasFatalFailure()) return;
    settled();
    EXPECT_EQ(s().run(page_script("squeezed-controls.js")), json::array());
  }
  EXPECT_EQ(watched(), json::array());
}

TEST_F(LayoutGuiTest, AClickedSelectShowsTheFieldsFocusLookNotTheKeyboardRing) {
  resize(1440, 900);
  go_to("devices");
  if (HasFatalFailure()) return;
  constexpr const char* kLook =
      "const s = document.getElementById('device-management-status'); const c = getComputedStyle(s);"
      "return { focused: document.activeElement === s, animating: s.getAnimations().length > 0,"
      " outline: c.outlineStyle === 'none' || parseFloat(c.outlineWidth) === 0 ? 'none' : c.outlineWidth + ' ' + c.outlineColor,"
      " ring: c.boxShadow !== 'none', border: c.borderTopColor };";
  const std::string rest = s().run(kLook)["border"].get<std::string>();
  click("#device-management-status");
  press("\xEE\x80\x8C");  // Escape closes its list
  json look;
  ASSERT_TRUE(eventually([&] { look = s().run(kLook); return look["animating"] == false; })) << look.dump();
  screen("select-clicked-1440x900");
  EXPECT_EQ(look["focused"], true) << look.dump();
  EXPECT_EQ(look["outline"], "none") << look.dump();
  EXPECT_EQ(look["ring"], true) << look.dump();
  EXPECT_NE(look["border"], rest) << look.dump();
  EXPECT_EQ(watched(), json::array());
}
