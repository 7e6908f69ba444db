// What a screen reader gets from the real program under Xvfb: its accessibility
// tree as AT-SPI hands it out, on the test's own session bus and accessibility
// bus, read through the Atspi bindings by tests/app/data/atspi_probe.py. Every
// select on every page, in the dialogs and in the drawer is a combo box under
// its name that can take the focus, and once it has it, it is the object the
// tree reports as focused; with its list open from the keyboard, the tree
// holds the list under the same name and reports focused the entry the keys
// are on.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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

const std::string kProbe = std::string(TANDREL_SOURCE_DIR) + "/tests/app/data/atspi_probe.py";
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

XServer* g_x = x_server();

// A Python that loads the Atspi bindings (Debian's, which the bindings are built for).
std::optional<std::string> atspi_python() {
  std::vector<std::string> candidates = {"/usr/bin/python3"};
  if (auto p = find_program("python3")) candidates.push_back(*p);
  for (const auto& p : candidates) {
    if (::access(p.c_str(), X_OK) != 0) continue;
    if (run_reading({p, kProbe, "check"}, 2).second == 0) return p;
  }
  return std::nullopt;
}

// Why this machine cannot read the tree, or empty.
std::string missing_tools() {
  if (!g_x->missing.empty()) return g_x->missing;
  if (!find_program("dbus-daemon")) return "dbus-daemon is not installed (package dbus)";
  if (::access(kBusLauncher, X_OK) != 0) return "the accessibility bus is not installed (package at-spi2-core)";
  if (!atspi_python()) return "the Atspi bindings are not installed (packages python3-gi and gir1.2-atspi-2.0)";
  return {};
}

struct Node {
  std::string role, name;
  std::vector<std::string> states;
  bool has(const std::string& state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
};
std::vector<Node> nodes(const json& list) {
  std::vector<Node> out;
  for (const auto& n : list) out.push_back({n.value("role", ""), n.value("name", ""), n.value("states", std::vector<std::string>{})});
  return out;
}

class AtspiGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    python_ = *atspi_python();
    // The buses' sockets live here: a short path, as a socket's name is bounded.
    run_ = fs::path("/tmp") / ("tandrel-bus-" + std::to_string(::getpid()));
    fs::remove_all(run_);
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);

    // A session bus of this test's own: the accessibility bus it starts on
    // demand holds only this program, whatever else runs on the machine.
    const fs::path socket = run_ / "bus";
    const std::string address = "unix:path=" + socket.string();
    bus_.start({*find_program("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--address=" + address},
               {{"DISPLAY", g_x->display.name()}, {"DBUS_SESSION_BUS_ADDRESS", address},
                {"XDG_RUNTIME_DIR", run_.string()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << "the session bus did not start";
    // The driver and the program it starts read these from this process.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    // As a running screen reader does.
    ASSERT_EQ(probe_status({"enable"}), 0) << "the accessibility bus did not start";

    // The demo workspace: its rental shops show every page.
    start_demo("atspi", nullptr);
  }
  void TearDown() override {
    stop_demo();
    bus_.stop();
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!run_.empty()) fs::remove_all(run_, ec);
  }

  int probe_status(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {python_, kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_reading(argv, 1).second;
  }
  // The tree's combo boxes, the objects named `names` and the focused objects.
  json tree(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {python_, kProbe, "tree"};
    argv.insert(argv.end(), names.begin(), names.end());
    auto [out, status] = run_reading(argv, 1);
    if (status != 0) throw std::runtime_error("the probe failed: " + out);
    return json::parse(out);
  }

  // The selects on show (with a dialog or the drawer open, those in it: the
  // page behind is inert): id, written name and whether they are enabled.
  json shown_selects() {
    return s().run("const layer = document.querySelector('#modal wa-dialog[open], #drawer wa-drawer[open]');"
                   "return Array.from((layer || document).querySelectorAll('select')).filter((el) => el.getClientRects().length)"
                   ".map((el) => ({ id: el.id, name: el.getAttribute('aria-label') || '', enabled: !el.disabled }));");
  }

  // Each select on show is a combo box of the tree under its name, focusable
  // unless disabled, and focused from the driver it is the focused object.
  // Answers how many it checked.
  int check_selects(const std::string& where) {
    SCOPED_TRACE(where);
    const json selects = shown_selects();
    std::vector<std::string> names;
    for (const auto& sel : selects) names.push_back(sel["name"].get<std::string>());
    json seen;
    // The tree follows the page a moment later than its DOM.
    const bool all_there = eventually([&] {
      seen = tree(names);
      const auto combos = nodes(seen["combos"]);
      for (const auto& name : names) {
        if (std::none_of(combos.begin(), combos.end(), [&](const Node& n) { return n.name == name; })) return false;
      }
      return true;
    });
    EXPECT_TRUE(all_there) << seen.dump();
    for (const auto& sel : selects) {
      const auto id = sel["id"].get<std::string>();
      const auto name = sel["name"].get<std::string>();
      SCOPED_TRACE(id);
      EXPECT_FALSE(name.empty());
      const auto combos = nodes(seen["combos"]);
      auto found = std::find_if(combos.begin(), combos.end(), [&](const Node& n) { return n.name == name; });
      if (found == combos.end()) continue;
      // Named after it, nothing but the combo box: no panel standing in its place.
      for (const auto& n : nodes(seen["named"])) EXPECT_EQ(n.role, "combo box") << seen["named"].dump();
      if (!sel["enabled"].get<bool>()) {
        EXPECT_FALSE(found->has("enabled")) << seen["combos"].dump();
        continue;
      }
      EXPECT_TRUE(found->has("focusable")) << seen["combos"].dump();
      s().run("document.getElementById(arguments[0]).focus(); return true;", {id});
      EXPECT_EQ(s().run("return document.activeElement && document.activeElement.id;"), id);
      expect_focused(name);
    }
    // The last select focused, as the user sees it (kept under TANDREL_GUI_SHOTS).
    shot("atspi-" + where);
    return static_cast<int>(selects.size());
  }

  // The object the tree reports as focused is the combo box named `name`.
  void expect_focused(const std::string& name) {
    json seen;
    const bool ok = eventually([&] {
      seen = tree({});
      const auto focused = nodes(seen["focused"]);
      return !focused.empty() && focused.front().role == "combo box" && focused.front().name == name;
    });
    EXPECT_TRUE(ok) << name << " not the focused object: " << seen["focused"].dump();
  }

  void close_layer() {
    s().run("for (const d of document.querySelectorAll('#modal wa-dialog, #drawer wa-drawer')) d.open = false; return true;");
    ASSERT_TRUE(eventually([&] { return s().run("return !document.querySelector('#modal wa-dialog[open], #drawer wa-drawer[open]');") == true; }));
  }

  std::string python_;
  fs::path run_;
  Child bus_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(AtspiGuiTest, EverySelectOnEveryPageIsAFocusableNamedComboBox) {
  int total = 0;
  for (const char* key : {"home", "chat", "devices", "rental", "orders", "items", "rules", "accounts", "logs"}) {
    go_to(key);
    if (HasFatalFailure()) return;
    const int n = check_selects(key);
    if (std::string(key) == "devices") EXPECT_EQ(n, 3) << "the shop, status and tag filters";
    total += n;
  }
  EXPECT_GT(total, 3);
}

TEST_F(AtspiGuiTest, TabReachesTheShopFilterAndTheTreeReportsItFocused) {
  go_to("devices");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] {
    const auto combos = nodes(tree({})["combos"]);
    return std::any_of(combos.begin(), combos.end(), [](const Node& n) { return n.name == "店铺筛选"; });
  })) << tree({"店铺筛选"}).dump();
  // The control before it in the heading, then Tab as the user presses it.
  s().run("document.querySelector('.heading-actions [data-action=\"refresh\"]').focus(); return true;");
  press("\xEE\x80\x84");
  ASSERT_TRUE(eventually([&] { return s().run("return document.activeElement && document.activeElement.id;") == "account-filter"; }))
      << s().run("return document.activeElement && document.activeElement.outerHTML.slice(0, 120);").dump();
  expect_focused("店铺筛选");
  // Tab again: on to the next select of the page, and the tree follows.
  s().run("document.getElementById('device-management-status').previousElementSibling.focus(); return true;");
  press("\xEE\x80\x84");
  ASSERT_TRUE(eventually([&] { return s().run("return document.activeElement && document.activeElement.id;") == "device-management-status"; }));
  expect_focused("设备状态");
}

TEST_F(AtspiGuiTest, SelectsInDialogsAndTheDrawerAreFocusableNamedComboBoxes) {
  int total = 0;
  // The shop chooser, then the device dialog it leads to.
  go_to("devices");
  if (HasFatalFailure()) return;
  s().run("document.querySelector('.device-tools [data-action=\"rental-device-new\"]').click(); return true;");
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  ASSERT_EQ(s().run("return !!document.getElementById('form-account');"), true) << "the demo workspace asks for a shop";
  frames();
  total += check_selects("shop-chooser");
  // A rental shop, chosen as the user chooses it.
  const json shop = s().run("const o = document.querySelector('#form-account option[value^=\"demo-rental-\"]'); return o ? o.value : '';");
  ASSERT_TRUE(shop.is_string() && !shop.get<std::string>().empty()) << "the chooser offers no rental shop";
  s().command("POST", "/element/" + s().command("POST", "/element", json{{"using", "css selector"}, {"value", "#form-account option[value=\"" + shop.get<std::string>() + "\"]"}}).begin()->get<std::string>() + "/click");
  ASSERT_EQ(s().run("return document.getElementById('form-account').value;"), shop);
  ASSERT_TRUE(eventually([&] {
    s().run("document.querySelector('#modal [data-action=\"confirm-account\"]')?.click(); return true;");
    return s().run("return !!document.getElementById('rental-device-status');") == true;
  })) << s().run("return [document.querySelector('#modal wa-dialog')?.getAttribute('label'), document.getElementById('toast').textContent];").dump();
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  total += check_selects("device-dialog");
  close_layer();

  // A new reply rule: its shop and its way of matching.
  open_new_rule();
  if (HasFatalFailure()) return;
  total += check_selects("rule-dialog");
  close_layer();

  // A booking on the board: the drawer's status.
  open_booking();
  if (HasFatalFailure()) return;
  total += check_selects("booking-drawer");
  close_layer();
  EXPECT_GE(total, 5);
}

TEST_F(AtspiGuiTest, WithItsListOpenTheSelectStaysTheNamedComboBoxAndTheKeysChooseInIt) {
  // The booking drawer's status, from the keyboard.
  open_booking();
  if (HasFatalFailure()) return;
  s().run("document.getElementById('rental-status').focus(); return true;");
  expect_focused("租赁状态");
  // The chosen status and the one after it that can be chosen.
  const json statuses = s().run(
      "const s = document.getElementById('rental-status'); const i = s.selectedIndex;"
      "const next = [...s.options].find((o) => o.index > i && !o.disabled);"
      "return [s.value, s.options[i].textContent, next.value, next.textContent];");
  ASSERT_EQ(statuses.size(), 4u) << statuses.dump();
  const auto list_open = [&] { return s().run("return !!document.getElementById('ui-select-list')?.isConnected;") == true; };
  // The object the tree reports focused: with the list open, the entry the keys are on.
  const auto expect_on_entry = [&](const std::string& name) {
    json seen;
    EXPECT_TRUE(eventually([&] {
      seen = tree({});
      const auto focused = nodes(seen["focused"]);
      return !focused.empty() && focused.front().role == "list item" && focused.front().name == name;
    })) << name << " not the focused entry: " << seen["focused"].dump();
  };

  press("\xEE\x80\x8D");  // Space
  ASSERT_TRUE(eventually(list_open)) << "Space opens the list";
  // The page's focus stays on the select; the tree shows its list under the same
  // name and says which entry the keys are on.
  EXPECT_EQ(s().run("return document.activeElement && document.activeElement.id;"), "rental-status");
  json seen;
  EXPECT_TRUE(eventually([&] {
    seen = tree({"租赁状态"});
    const auto named = nodes(seen["named"]);
    return std::any_of(named.begin(), named.end(), [](const Node& n) { return n.role == "combo box" && n.has("focusable"); })
        && std::any_of(named.begin(), named.end(), [](const Node& n) { return n.role == "list box"; });
  })) << seen.dump();
  expect_on_entry(statuses[1]);
  shot("atspi-open-list");

  press("\xEE\x80\x95");  // ArrowDown
  expect_on_entry(statuses[3]);
  press("\xEE\x80\x87");  // Enter
  ASSERT_TRUE(eventually([&] { return !list_open(); })) << "Enter closes the list";
  EXPECT_EQ(s().run("return document.getElementById('rental-status').value;"), statuses[2]) << "Down and Enter chose the next status";
  expect_focused("租赁状态");

  // Esc with the list open closes the list, not the drawer.
  press("\xEE\x80\x8D");
  ASSERT_TRUE(eventually(list_open));
  press("\xEE\x80\x8C");  // Escape
  ASSERT_TRUE(eventually([&] { return !list_open(); }));
  frames();
  EXPECT_EQ(s().run("return !!document.querySelector('#drawer wa-drawer')?.open;"), true);
  EXPECT_EQ(s().run("return document.getElementById('rental-status').value;"), statuses[2]);
  expect_focused("租赁状态");
}

TEST_F(AtspiGuiTest, WithADialogOpenNothingBehindItIsInTheTree) {
  go_to("rules");
  if (HasFatalFailure()) return;
  const std::string nav = s().run("return document.querySelector('.nav-item[data-page=\"logs\"]').getAttribute('aria-label');");
  const auto named = [&](const std::string& name) { return nodes(tree({name})["named"]); };
  ASSERT_TRUE(eventually([&] { return !named(nav).empty(); })) << "the navigation is in the tree before";

  open_new_rule();
  if (HasFatalFailure()) return;
  const std::string title = s().run("return document.querySelector('#modal wa-dialog').getAttribute('label');");
  EXPECT_TRUE(eventually([&] { return named(nav).empty(); })) << "the page behind the dialog: " << tree({nav}).dump();
  EXPECT_TRUE(eventually([&] {
    const auto found = named(title);
    return std::any_of(found.begin(), found.end(), [](const Node& n) { return n.role == "dialog"; });
  })) << tree({title}).dump();
  EXPECT_FALSE(named("规则名称").empty()) << "the dialog's own fields are there";

  close_layer();
  EXPECT_TRUE(eventually([&] { return !named(nav).empty(); })) << "the navigation is back once the dialog closed";
}

TEST_F(AtspiGuiTest, AScreenReadersPressOnASelectOpensThePagesListAndNoPlatformPopUp) {
  open_booking();
  if (HasFatalFailure()) return;
  const auto list_open = [&] { return s().run("return !!document.getElementById('ui-select-list')?.isConnected;") == true; };
  // The program's windows on show: a pop-up of the platform would be one more.
  const auto shown_windows = [&] {
    int n = 0;
    for (const auto& w : nodes(tree({})["windows"])) n += w.has("showing") || w.has("visible");
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    const auto combos = nodes(tree({})["combos"]);
    return std::any_of(combos.begin(), combos.end(), [](const Node& n) { return n.name == "租赁状态"; });
  }));
  const int windows = shown_windows();
  const json statuses = s().run(
      "const s = document.getElementById('rental-status'); const i = s.selectedIndex;"
      "const next = [...s.options].find((o) => o.index > i && !o.disabled);"
      "return [s.value, next.value];");

  auto [out, status] = run_reading({python_, kProbe, "press", "租赁状态"}, 1);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(eventually(list_open)) << "the press opened no list of the page: " << out;
  frames();
  shot("atspi-press-opens-page-list");
  // Wholly on screen, each entry where the pointer meets it, and the focus on the select.
  const json rows = s().run(
      "const l = document.getElementById('ui-select-list').getBoundingClientRect();"
      "const inside = l.top >= 0 && l.left >= 0 && l.bottom <= innerHeight && l.right <= innerWidth;"
      "const missed = [...document.querySelectorAll('#ui-select-list [role=option]')].filter((row) => {"
      "  const r = row.getBoundingClientRect(); const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
      "  return hit !== row && !row.contains(hit); }).map((row) => row.textContent);"
      "return { inside, missed, focus: document.activeElement && document.activeElement.id };");
  EXPECT_EQ(rows, (json{{"inside", true}, {"missed", json::array()}, {"focus", "rental-status"}}));
  EXPECT_EQ(shown_windows(), windows) << "a pop-up of the platform is on show: " << tree({})["windows"].dump();

  // The keys work in it, as the keyboard sends them through the X server:
  // down to the next status, and Enter chooses it.
  if (auto failed = x_key(g_x->display.name(), 0xff54)) GTEST_SKIP() << *failed;  // Down
  ASSERT_FALSE(x_key(g_x->display.name(), 0xff0d));                               // Return
  ASSERT_TRUE(eventually([&] { return !list_open(); })) << "Enter closes the list";
  EXPECT_EQ(s().run("return document.getElementById('rental-status').value;"), statuses[1]);
  EXPECT_EQ(s().run("return !!document.querySelector('#drawer wa-drawer')?.open;"), true);
  expect_focused("租赁状态");
}
