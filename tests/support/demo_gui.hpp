// The real program under Xvfb, signed in and on its demo workspace, driven
// through WebKitWebDriver: the fixture the page-level GUI tests share.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

namespace tandrel::gui {

// Script errors, rejected promises and policy violations from the moment it is
// installed, in window.__watch.
inline constexpr const char* kWatchErrors = R"js(
  if (!window.__watch) {
    window.__watch = [];
    addEventListener('error', (e) => window.__watch.push('error: ' + e.message));
    addEventListener('unhandledrejection', (e) => window.__watch.push('rejection: ' + (e.reason && e.reason.message || e.reason)));
    document.addEventListener('securitypolicyviolation', (e) => window.__watch.push('csp: ' + e.violatedDirective + ' ' + e.blockedURI));
  }
  return true;)js";

// A page script shared with the page tests (tests/web/fixtures), as a script
// for `Session::run` that calls it with no arguments and answers its result.
inline std::string page_script(const char* file) {
  std::ifstream in(std::filesystem::path(TANDREL_SOURCE_DIR) / "tests/web/fixtures" / file);
  std::stringstream text;
  text << in.rdbuf();
  return "return (" + text.str() + ")();";
}

// What toast-clear.js answers for a shown toast that keeps from the pointer and
// from sight none of the controls of the open layer (or of the page).
inline json toast_clear() {
  return {{"shown", true}, {"missed", json::array()}, {"covered", json::array()}, {"through", true},
          {"onTop", true}, {"whole", true}, {"acrossEdge", false}};
}

// "\xEE\x80\x87" is Enter, "\xEE\x80\x8C" Escape, "\xEE\x80\x84" Tab, as the
// keyboard sends them.
class DemoWorkspaceGuiTest : public ::testing::Test {
 protected:
  // Starts the program on a store signed in to the app account, waits for the
  // workspace, installs `watch` (when given) and opens the demo workspace, as
  // a new user finds it. `folder` names this fixture's temporary HOME.
  // Throws when the program never gets there: the test then fails in SetUp.
  void start_demo(const std::string& folder, const char* watch = kWatchErrors) {
    tandrel::testing::seed_signed_in_session((fresh_home(folder) / "assistant.sqlite3").string());
    session_ = std::make_unique<Session>(driver_.base(), TANDREL_TEST_BINARY, std::vector<std::string>{"main"});
    session_->go("tandrel://localhost/index.html");
    if (!eventually([&] { return s().run("return !!document.querySelector('.sidebar')") == true; },
                    tandrel::testing::kHungWait))
      throw std::runtime_error("the workspace never opened");
    if (watch) s().run(watch);
    s().run("document.querySelector('.mode-switch [data-mode=\"demo\"]').click(); return true;");
    if (!eventually([&] { return s().run("return !!document.querySelector('.mode-banner')") == true; }))
      throw std::runtime_error("the demo workspace never opened");
  }

  // A new temporary HOME named after `folder` and the test, with the driver
  // started on it; answers the program's data folder there, still empty.
  std::filesystem::path fresh_home(const std::string& folder) {
    home_ = std::filesystem::temp_directory_path() /
            ("tandrel-" + folder + "-gui-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    const std::filesystem::path data = home_ / ".local/share/local.pellow.assistant";
    std::filesystem::create_directories(data);
    driver_.start(x_server()->display.name(), home_);
    return data;
  }

  void TearDown() override { stop_demo(); }
  void stop_demo() {
    session_.reset();
    driver_.stop(HasFailure());
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  Session& s() { return *session_; }

  // What the installed watch caught.
  json watched() { return s().run("return window.__watch || ['watch missing'];"); }

  // Two frames painted since now.
  void frames() {
    s().run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  }

  // Switches the page through its navigation entry and waits for its body.
  void go_to(const std::string& key) {
    s().run("document.querySelector('.nav-item[data-page=\"' + arguments[0] + '\"]').click(); return true;", {key});
    ASSERT_TRUE(eventually([&] {
      return s().run("const a = document.querySelector('.nav-item.active');"
                     "return !!a && a.getAttribute('data-page') === arguments[0]"
                     " && document.getElementById('view').textContent.trim().length > 0;",
                     {key}) == true;
    })) << key;
    frames();
  }

  // A WebDriver element reference for the first match of `selector`.
  std::string element(const std::string& selector) {
    json found = s().command("POST", "/element", json{{"using", "css selector"}, {"value", selector}});
    if (!found.is_object() || found.empty()) throw std::runtime_error("no element " + selector);
    return found.begin()->get<std::string>();
  }
  // A click as the user makes it, through the driver's pointer.
  void click(const std::string& selector) { s().command("POST", "/element/" + element(selector) + "/click"); }

  // A key pressed and let go, as the keyboard sends it.
  void press(const std::string& key) {
    const json keys = {{"type", "key"}, {"id", "keyboard"},
                       {"actions", json::array({json{{"type", "keyDown"}, {"value", key}}, json{{"type", "keyUp"}, {"value", key}}})}};
    s().command("POST", "/actions", json{{"actions", json::array({keys})}});
    s().command("DELETE", "/actions", std::nullopt);
  }

  // The screen as the user sees it, once the page has painted what its DOM
  // already shows (kept for review under TANDREL_GUI_SHOTS).
  Ink shot(const std::string& name) {
    frames();
    Image img = grab_screen(x_server()->display.name());
    keep_shot(img, name);
    return count_ink(img);
  }

  // Waits until the dialog or drawer matched by `selector` is open, done with
  // its opening and painted. Its animation runs in its shadow tree, which the
  // document's list of animations leaves out; it has ended when the inner
  // dialog lets go of its "show" class.
  bool layer_shown(const std::string& selector) {
    if (!eventually([&] {
          return s().run("const d = document.querySelector(arguments[0]);"
                         "const inner = d && d.shadowRoot && d.shadowRoot.querySelector('dialog');"
                         "return !!inner && d.open && inner.open && !inner.classList.contains('show');",
                         {selector}) == true;
        }))
      return false;
    frames();
    return true;
  }

  // A demo rental shop in the shop filter (so the rental commands ask for no
  // shop) and the devices page.
  void rental_shop_devices() {
    auto shop = s().run(
        "const o = document.querySelector('#account-filter option[value^=\"demo-rental-\"]');"
        "if (!o) return '';"
        "const f = document.getElementById('account-filter'); f.value = o.getAttribute('value');"
        "f.dispatchEvent(new Event('change', { bubbles: true })); return o.getAttribute('value');");
    ASSERT_TRUE(shop.is_string() && !shop.get<std::string>().empty()) << "the demo workspace has no rental shop";
    go_to("devices");
  }

  // File choosers from here on are answered by `choose_file`. A click that
  // reaches a file input from the user's click or key still counts as the
  // user's, so the engine asks for a chooser; under automation the driver
  // answers it (it cancels, then takes the file given to the input).
  void catch_file_choosers() {
    s().run(
        "const click = HTMLInputElement.prototype.click;"
        "HTMLInputElement.prototype.click = function () {"
        "  if (this.type !== 'file') return click.call(this);"
        "  this.addEventListener('cancel', () => { window.__chooserAsked = true; });"
        "  click.call(this); document.getElementById('gui-file-input')?.remove();"
        "  this.id = 'gui-file-input'; this.hidden = true; document.body.appendChild(this); };"
        "return true;");
  }

  // Gives `file` to the chooser the page has just asked for.
  void choose_file(const std::filesystem::path& file) {
    ASSERT_TRUE(eventually([&] { return s().run("return window.__chooserAsked === true;") == true; }))
        << "no file chooser was asked for";
    s().run("window.__chooserAsked = false; return true;");
    s().command("POST", "/element/" + element("#gui-file-input") + "/value", json{{"text", file.string()}});
  }

  // Sizes the program's window through the driver and waits until the page has that room.
  void resize(int width, int height) {
    s().command("POST", "/window/rect", json{{"width", width}, {"height", height}});
    ASSERT_TRUE(eventually([&] {
      return s().run("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1];", {width, height}) == true;
    })) << s().run("return [window.innerWidth, window.innerHeight];").dump();
    frames();
  }

  // The board's first booking in its drawer, shown.
  void open_booking() {
    go_to("rental");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.rental-bar');") == true; }))
        << "the demo workspace has no booking on the board";
    s().run("document.querySelector('.rental-bar').click(); return true;");
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#drawer #rental-status');") == true; }));
    ASSERT_TRUE(layer_shown("#drawer wa-drawer"));
  }

  // A new reply rule's dialog, shown.
  void open_new_rule() {
    go_to("rules");
    if (::testing::Test::HasFatalFailure()) return;
    s().run("document.querySelector('[data-action=\"new-rule\"]').click(); return true;");
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.getElementById('rule-mode');") == true; }));
    ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  }

  // The open conversation in a window of its own, switched to once `ready`
  // (a script's truth) holds there; returns the main window's handle.
  std::string open_chat_window(const std::string& ready) {
    const std::string main = s().current();
    s().run("document.querySelector('[data-action=\"window-chat\"]').click(); return true;");
    EXPECT_TRUE(eventually([&] { return s().handles().size() == 2; }));
    for (const auto& h : s().handles())
      if (h != main) s().switch_to(h);
    EXPECT_TRUE(eventually([&] { return s().run(ready) == true; }, tandrel::testing::kHungWait));
    return main;
  }

  std::filesystem::path home_;
  Driver driver_;
  std::unique_ptr<Session> session_;
};

}  // namespace tandrel::gui
