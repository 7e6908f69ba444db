// What WebKitGTK's accessibility tree gets from the real program under Xvfb: the
// name and role of the element inside each library control that takes the focus,
// read through the driver's computed role and label, and the page's title and
// first heading.
#include <unistd.h>

#include <cstdio>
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

// The titles of the display's top-level windows, as a window manager reads them.
std::string window_titles(const std::string& display) {
  const std::string cmd = "export DISPLAY=" + display + " LC_ALL=C.UTF-8; for w in $(xwininfo -root -children | "
                          "awk '/^ +0x/ {print $1}'); do xprop -id $w -notype _NET_WM_NAME; done 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class A11yGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    // The demo workspace: its rental shops show every page.
    start_demo("a11y", nullptr);
  }

  // The element inside the host matched by `selector` that takes the focus, as a
  // driver reference.
  std::string inner(const std::string& selector) {
    json el = s().run(
        "const host = document.querySelector(arguments[0]);"
        "if (host && (host.localName === 'button' || host.localName === 'select')) return host;"
        "return host && (host.button || host.input) || null;",
        {selector});
    if (!el.is_object() || el.empty()) throw std::runtime_error("no inner control in " + selector);
    return el.begin()->get<std::string>();
  }
  std::string role(const std::string& ref) { return s().command("GET", "/element/" + ref + "/computedrole").get<std::string>(); }
  std::string label(const std::string& ref) { return s().command("GET", "/element/" + ref + "/computedlabel").get<std::string>(); }
};

}  // namespace

TEST_F(A11yGuiTest, TheChatDeskNamesItsNavItemsAndIconTools) {
  go_to("chat");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('[data-action=\"desk-emoji\"]')") == true; }));
  struct Named {
    const char* selector;
    const char* name;
  } named[] = {
      {".nav-item[data-page=\"home\"]", "工作台"},     {".nav-item[data-page=\"chat\"]", "消息中心"},
      {".nav-item[data-page=\"rental\"]", "设备排期"}, {".nav-item[data-page=\"logs\"]", "操作记录"},
      {"[data-action=\"desk-emoji\"]", "表情"},         {"[data-action=\"desk-image\"]", "选择图片"},
      {"[data-action=\"desk-capture\"]", "截图"},       {"[data-action=\"desk-settings\"]", "聊天设置"},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.selector);
    const std::string ref = inner(n.selector);
    EXPECT_EQ(role(ref), "button");
    EXPECT_EQ(label(ref), n.name);
  }
  // The desk hides its heading from view but keeps it for assistive technology.
  EXPECT_EQ(s().run("return Array.from(document.querySelectorAll('h1')).filter((h) => h.getClientRects().length)"
                    ".map((h) => h.textContent);"),
            json::array({"消息中心"}));
  EXPECT_EQ(s().command("GET", "/title"), "消息中心 - Tandrel");
  EXPECT_TRUE(eventually([&] { return window_titles(g_x->display.name()).find("\"消息中心 - Tandrel\"") != std::string::npos; }))
      << window_titles(g_x->display.name());
  go_to("orders");
  EXPECT_TRUE(eventually([&] { return window_titles(g_x->display.name()).find("\"订单管理 - Tandrel\"") != std::string::npos; }))
      << window_titles(g_x->display.name());
}

// The role a screen reader gets for a select is read from the AT-SPI tree
// (atspi_gui_test.cpp): the driver names the engine's own role for it, a pop-up button.
TEST_F(A11yGuiTest, SelectsAreNamedAndTakeTheFocus) {
  go_to("devices");
  for (const auto& [selector, name] : {std::pair{"#account-filter", "店铺筛选"}, std::pair{"#device-management-status", "设备状态"},
                                       std::pair{"#device-management-tag", "设备标签"}}) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(label(inner(selector)), name);
  }
  // Focused, the select itself holds the focus, not the document.
  s().run("document.getElementById('account-filter').focus(); return true;");
  EXPECT_EQ(s().run("const a = document.activeElement; return a.localName + '#' + a.id;"), "select#account-filter");
  EXPECT_EQ(s().command("GET", "/title"), "设备管理 - Tandrel");

  go_to("rental");
  for (const auto& [selector, name] : {std::pair{"[data-action=\"rental-prev\"]", "前 14 天"}, std::pair{"[data-action=\"rental-next\"]", "后 14 天"},
                                       std::pair{"#rental-calendar-date", "起始日期"}}) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(label(inner(selector)), name);
  }
}
