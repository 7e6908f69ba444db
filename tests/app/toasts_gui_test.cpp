// Where a toast lies in the real program under Xvfb, at the smallest main window and
// a common one: over none of the controls of the open dialog or drawer, or of the page,
// and never in the pointer's way, so a click and the keys after it reach the field.
#include <unistd.h>

#include <chrono>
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

// Shows a toast through the page's own outlet, as a command's result does.
constexpr const char* kNotify = R"js(
  const [text, error, done] = arguments;
  import('./vendor/components.js').then((ui) => { ui.notify(text, { error }); done(true); }, (e) => done(String(e)));)js";

// Holds the shown toast in view until released: a loaded machine can take
// longer than its five seconds to read where it lies.
constexpr const char* kHold = R"js(
  const t = document.getElementById('toast');
  if (!t.classList.contains('visible')) return false;
  const shown = t.className;
  window.heldToast?.disconnect();
  window.heldToast = new MutationObserver(() => { if (t.className !== shown) t.className = shown; });
  window.heldToast.observe(t, { attributes: true, attributeFilter: ['class'] });
  return true;)js";

// Sets the shop filter to the first shop whose id starts with the argument, or to "all".
constexpr const char* kShopFilter = R"js(
  const f = document.getElementById('account-filter');
  const o = arguments[0] === 'all' ? f.querySelector('option[value="all"]') : f.querySelector(`option[value^="${arguments[0]}"]`);
  if (!o) return false;
  if (f.value !== o.getAttribute('value')) { f.value = o.getAttribute('value'); f.dispatchEvent(new Event('change', { bubbles: true })); }
  return true;)js";

class ToastsGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_demo("toasts");
  }

  void settled() {
    eventually([&] {
      return s().run("return document.getAnimations().every((a) => a.playState !== 'running');") == true;
    });
  }
  void notify(const std::string& text, bool error) {
    ASSERT_EQ(s().run_async(kNotify, {text, error}), true);
  }
  void hold() { ASSERT_TRUE(eventually([&] { return s().run(kHold) == true; })); }
  void release() {
    s().run("window.heldToast?.disconnect(); document.getElementById('toast').className = ''; return true;");
  }
  // Closes the dialog as the page does after a save, without asking about edits.
  void close_dialog() {
    s().run_async("const done = arguments[0]; import('./vendor/components.js').then((ui) => { ui.closeDialog(); done(true); });");
    EXPECT_TRUE(eventually([&] { return s().run("return !document.querySelector('#modal wa-dialog');") == true; }));
  }
  // A click at a point of the window and keys after it, as the user makes them.
  void click_and_type(int x, int y, const std::string& keys) {
    json pointer = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                    {"actions", json::array({json{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}},
                                             json{{"type", "pointerDown"}, {"button", 0}},
                                             json{{"type", "pointerUp"}, {"button", 0}}})}};
    s().command("POST", "/actions", json{{"actions", json::array({pointer})}});
    json typed = json::array();
    for (char k : keys) {
      typed.push_back(json{{"type", "keyDown"}, {"value", std::string(1, k)}});
      typed.push_back(json{{"type", "keyUp"}, {"value", std::string(1, k)}});
    }
    s().command("POST", "/actions", json{{"actions", json::array({json{{"type", "key"}, {"id", "keyboard"}, {"actions", typed}}})}});
    s().command("DELETE", "/actions", std::nullopt);
  }
};

const std::string kFacts = page_script("toast-clear.js");

struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{1050, 700}, {1440, 900}};

std::string suffix(const Size& size) { return "-" + std::to_string(size.width) + "x" + std::to_string(size.height); }

}  // namespace

// The issue's own case: at 1050×700 the rule dialog's refusal lay over 回复内容 and took
// the click meant for it, so the keys after it went nowhere.
TEST_F(ToastsGuiTest, TheRuleDialogsErrorToastLeavesTheReplyFieldToTheClickAndTheKeys) {
  for (const auto& size : kSizes) {
    SCOPED_TRACE(suffix(size));
    resize(size.width, size.height);
    if (HasFatalFailure()) return;
    go_to("rules");
    click("[data-action=\"new-rule\"]");
    ASSERT_TRUE(layer_shown("#modal wa-dialog"));
    s().run("const f = document.getElementById('rule-name'); f.value = '只有名称'; f.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    click("[data-action=\"save-rule\"]");
    ASSERT_TRUE(eventually([&] { return s().run("return document.getElementById('toast').className === 'visible error';") == true; }));
    hold();
    settled();
    EXPECT_EQ(s().run(kFacts), toast_clear()) << s().run("return document.getElementById('toast').textContent;").dump();
    shot("toast-rule-dialog" + suffix(size));
    // The visible part of the reply field, at its middle.
    json at = s().run(R"js(
      const r = document.getElementById('rule-reply').getBoundingClientRect();
      const body = document.querySelector('#modal wa-dialog').shadowRoot.querySelector('[part~="body"]').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round((r.top + Math.min(r.bottom, body.bottom)) / 2) };)js");
    click_and_type(at["x"].get<int>(), at["y"].get<int>(), "abc");
    EXPECT_TRUE(eventually([&] { return s().run("return document.getElementById('rule-reply').value;") == "abc"; }))
        << s().run("return document.getElementById('rule-reply').value;").dump();
    release();
    close_dialog();
  }
  EXPECT_EQ(watched(), json::array());
}

// Every kind of dialog the demo workspace opens (the order query is the live
// workspace's: the page tests cover it), and the booking drawer, each with a
// long error toast about its last footer button; then a toast on the home page.
TEST_F(ToastsGuiTest, EveryDialogsErrorToastAndAPagesToastCoverNoControl) {
  const std::string long_error = "保存失败：本地数据文件暂时无法写入，请稍后重试；若多次失败，请检查磁盘空间后重新打开客户端";
  struct Dialog {
    const char* page;
    const char* opener;
  } dialogs[] = {
      {"rules", "[data-action=\"new-rule\"]"},        {"rules", "[data-action=\"edit-rule\"]"},
      {"rules", "[data-action=\"test-rules\"]"},      {"rules", "[data-action=\"remove-rule\"]"},
      {"orders", "[data-action=\"order-detail\"]"},   {"items", "[data-action=\"item-detail\"]"},
      {"accounts", "[data-action=\"add-account\"]"},  {"accounts", "[data-action=\"rename\"]"},
      {"devices", "[data-action=\"rental-device-new\"]"}, {"devices", "[data-action=\"rental-excel-open\"]"},
  };
  for (const auto& size : kSizes) {
    SCOPED_TRACE(suffix(size));
    resize(size.width, size.height);
    if (HasFatalFailure()) return;
    for (const auto& d : dialogs) {
      SCOPED_TRACE(d.opener);
      // A device is added to a shop that rents: one in the shop filter spares the chooser.
      if (std::string(d.page) == "devices") ASSERT_EQ(s().run(kShopFilter, {"demo-rental-"}), true);
      go_to(d.page);
      // A command on several shops first asks which one; a click the page
      // dropped (a command still running) is made again.
      ASSERT_TRUE(eventually([&] {
        s().run("const c = document.querySelector('#modal [data-action=\"confirm-account\"]'); if (c) c.click();"
                "else if (!document.querySelector('#modal wa-dialog') && !document.body.classList.contains('busy'))"
                "  [...document.querySelectorAll(arguments[0])].find((b) => b.getClientRects().length)?.click();"
                "return true;",
                {d.opener});
        return s().run("const d = document.querySelector('#modal wa-dialog');"
                       "return !!d && d.open && !document.querySelector('#modal [data-action=\"confirm-account\"]');") == true;
      }, std::chrono::seconds(60))) << s().run("return document.getElementById('toast').textContent;").dump();
      ASSERT_TRUE(layer_shown("#modal wa-dialog"));
      s().run("[...document.querySelectorAll('#modal .modal-footer wa-button')].at(-1)?.focus(); return true;");
      notify(long_error, true);
      hold();
      settled();
      const std::string label = s().run("return document.querySelector('#modal wa-dialog').getAttribute('label');").get<std::string>();
      EXPECT_EQ(s().run(kFacts), toast_clear()) << label;
      shot("toast-dialog-" + std::string(d.page) + "-" + std::to_string(&d - dialogs) + suffix(size));
      release();
      close_dialog();
    }

    ASSERT_EQ(s().run(kShopFilter, {"all"}), true);

    // The booking drawer, its toast about 保存排期.
    go_to("rental");
    s().run("document.querySelector('.rental-bar:not(.finished)').click(); return true;");
    ASSERT_TRUE(layer_shown("#drawer wa-drawer"));
    s().run("document.querySelector('#drawer [data-action=\"rental-save\"]').focus(); return true;");
    notify("租赁排期已保存", false);
    hold();
    settled();
    EXPECT_EQ(s().run(kFacts), toast_clear());
    shot("toast-drawer-saved" + suffix(size));
    release();
    s().run("document.querySelector('#drawer [data-action=\"rental-drawer-close\"]').click(); return true;");
    EXPECT_TRUE(eventually([&] { return s().run("return !document.querySelector('#drawer wa-drawer');") == true; }));

    // On the home page "登录成功" keeps off the controls, and off the text too where it can.
    go_to("home");
    s().run_async("window.scrollTo(0, 0); const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    notify("登录成功", false);
    hold();
    settled();
    EXPECT_EQ(s().run(kFacts), toast_clear());
    EXPECT_EQ(s().run(page_script("text-under-toast.js")), false);
    shot("toast-home" + suffix(size));
    release();
  }
  EXPECT_EQ(watched(), json::array());
}
