// The chat desk in the real program under Xvfb: the demo workspace's inbox,
// a demo send, a conversation torn off into its own window, and the narrow
// navigation rail the page keeps beside it.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "tandrel://localhost/index.html";
constexpr const char* kProblems = "return window.__pageProblems";

XServer* g_x = x_server();

// The spread of grey levels over the screen, the window in front being the one
// asked about; kept under TANDREL_GUI_SHOTS to look at.
double screen_spread(const std::string& name) {
  Image img = grab_screen(g_x->display.name());
  keep_shot(img, name);
  return gray_spread(img);
}

class ChatGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    home_ = fs::temp_directory_path() / ("tandrel-chat-gui-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    driver_.start(g_x->display.name(), home_);
  }
  void TearDown() override {
    session_.reset();
    driver_.stop(HasFailure());
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The program with a signed-in app account; the demo workspace is seeded at start.
  Session& open_signed_in() {
    fs::path db = home_ / ".local/share/local.pellow.assistant/assistant.sqlite3";
    fs::create_directories(db.parent_path());
    tandrel::testing::seed_signed_in_session(db.string());
    session_ = std::make_unique<Session>(driver_.base(), TANDREL_TEST_BINARY, std::vector<std::string>{"main"});
    session_->go(kIndex);
    auto& s = *session_;
    if (!eventually([&] { return s.run("return !!document.querySelector('.sidebar .nav-item')") == true; }, tandrel::testing::kHungWait))
      throw std::runtime_error("the workspace never opened");
    return s;
  }

  // Waits for two painted frames, so a screenshot shows the latest state.
  static void painted(Session& s) {
    s.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  }

  fs::path home_;
  Driver driver_;
  std::unique_ptr<Session> session_;
};

}  // namespace

TEST_F(ChatGuiTest, DemoInboxSendsAndTearsAConversationOff) {
  auto& s = open_signed_in();
  const std::string main = s.current();

  // The demo workspace, then the chat page from the navigation.
  s.run("document.querySelector('[data-mode=\"demo\"]').click()");
  s.run("document.querySelector('.nav-item[data-page=\"chat\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return document.querySelectorAll('.inbox .session').length > 0") == true; }))
      << s.run("return document.getElementById('app').textContent.slice(0, 300)").dump();
  auto inbox = s.run(
      "return { status: document.querySelector('.chat-sync-status').textContent,"
      " buyer: document.querySelector('.conversation-title b').textContent,"
      " session: document.querySelector('.inbox').getAttribute('data-session'),"
      " messages: document.querySelectorAll('#chat-messages [data-message-id]').length,"
      " footer: document.querySelector('#chat-messages .chat-page-status').textContent };");
  EXPECT_EQ(inbox["status"], "演示");
  EXPECT_EQ(inbox["footer"], "已到最早消息");
  ASSERT_TRUE(inbox["buyer"].is_string() && !inbox["buyer"].get<std::string>().empty()) << inbox.dump();

  // A demo send goes into the local store and shows in the thread.
  const std::string text = "您好，这台还在的，今天下单明天发货";
  s.run("const ed = document.getElementById('message-input'); ed.value = arguments[0];"
        "ed.dispatchEvent(new Event('input', { bubbles: true, composed: true }));",
        json::array({text}));
  ASSERT_TRUE(eventually([&] { return s.run("return document.querySelector('.send-button').disabled") == false; }));
  s.run("document.querySelector('.send-button').click()");
  ASSERT_TRUE(eventually([&] {
    return s.run("return [...document.querySelectorAll('#chat-messages .message.mine')].some((m) =>"
                 " m.querySelector('.bubble')?.textContent === arguments[0]"
                 " && m.querySelector('.message-delivery')?.textContent === '本地演示')",
                 json::array({text})) == true;
  })) << s.run("return document.getElementById('toast')?.textContent").dump();
  EXPECT_EQ(s.run("return document.getElementById('message-input').value"), "");
  EXPECT_EQ(s.run("return document.getElementById('toast').textContent"), "演示消息已保存到本机");

  painted(s);
  double main_spread = screen_spread("chat-main");
  EXPECT_GT(main_spread, 0.05) << "the inbox looks blank";

  // Tear the conversation off into its own window.
  s.run("document.querySelector('[data-action=\"window-chat\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.handles().size() == 2; })) << s.run("return document.getElementById('toast')?.textContent").dump();
  EXPECT_TRUE(eventually([&] { return s.run("return document.getElementById('toast').textContent") == "会话已独立打开"; }));
  std::string chat;
  for (const auto& h : s.handles())
    if (h != main) chat = h;
  s.switch_to(chat);
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.inbox #message-input')") == true; },
                         tandrel::testing::kHungWait));
  auto window = s.run(
      "return { label: window.__bridge.label, single: document.body.classList.contains('single-chat'),"
      " session: document.querySelector('.inbox').getAttribute('data-session'),"
      " rows: document.querySelectorAll('.session').length,"
      " sent: [...document.querySelectorAll('#chat-messages .bubble')].some((b) => b.textContent === arguments[0]) };",
      json::array({text}));
  EXPECT_EQ(window["label"].get<std::string>().rfind("chat-", 0), 0u) << window.dump();
  EXPECT_EQ(window["single"], true);
  EXPECT_EQ(window["session"], inbox["session"]);
  EXPECT_EQ(window["rows"], 1);
  EXPECT_EQ(window["sent"], true);

  painted(s);
  double chat_spread = screen_spread("chat-window");
  EXPECT_GT(chat_spread, 0.05) << "the standalone window looks blank";

  EXPECT_EQ(s.run(kProblems), json::array());
  s.switch_to(main);
  EXPECT_EQ(s.run(kProblems), json::array());
}

TEST_F(ChatGuiTest, TheNavigationRailDrawsEachPageIcon) {
  auto& s = open_signed_in();
  s.run("document.querySelector('[data-mode=\"demo\"]').click()");
  s.run("document.querySelector('.nav-item[data-page=\"chat\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return document.querySelectorAll('.inbox .session').length > 0") == true; }));
  painted(s);

  // Every icon on the page keeps its square, the rail's among them.
  EXPECT_EQ(s.run(kSqueezedIcons), json::array());

  // Each rail button as the screen shows it: the icon's ink against the plain
  // rail (the current page's button is tinted, so it is left out). The window
  // sits at the screen's corner with no frame.
  json rail = s.run(R"js(
    return [...document.querySelectorAll('.sidebar .nav-item:not(.active)')].map((b) => {
      const r = b.shadowRoot.querySelector('[part~=base]').getBoundingClientRect();
      return { page: b.dataset.page, x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width),
               h: Math.round(r.height), rail: document.querySelector('.sidebar').clientWidth };
    });)js");
  ASSERT_GE(rail.size(), 5u) << rail.dump();
  Image img = grab_screen(g_x->display.name());
  keep_shot(img, "chat-rail");
  for (const auto& b : rail) {
    SCOPED_TRACE(b.dump());
    // The button stays inside the rail.
    EXPECT_LE(b["x"].get<int>() + b["w"].get<int>(), b["rail"].get<int>());
    EXPECT_GT(gray_spread(img, b["x"], b["y"], b["w"], b["h"]), 0.03) << "the icon area is nearly blank";
  }
}

// The chat page in the real engine at the three window sizes the layout serves,
// its editor focused with the reply suggestions open,
// and an error toast raised over an open dialog.
TEST_F(ChatGuiTest, ThreeWindowSizesTheEditorAndAToastOverADialog) {
  auto& s = open_signed_in();
  s.run("document.querySelector('[data-mode=\"demo\"]').click()");
  s.run("document.querySelector('.nav-item[data-page=\"chat\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.inbox #message-input')") == true; }));

  const char* kSizes =
      "const h = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().height);"
      "return { width: innerWidth, height: innerHeight, editor: h('#message-input'), head: h('.conversation-head') };";
  // The focused editor draws no box; "/" opens the reply suggestions with their key hint whole.
  const char* kEditor = R"js(
    const input = document.getElementById('message-input');
    const base = input.shadowRoot.querySelector('[part~="base"]');
    const s = getComputedStyle(base);
    const hint = document.querySelector('#reply-suggestions .suggestion-hint');
    const at = (x, y) => { const e = document.elementFromPoint(x, y); return !!e && !!hint && (e === hint || hint.contains(e)); };
    const r = hint ? hint.getBoundingClientRect() : null;
    return { focused: document.activeElement === input, outline: s.outlineStyle === 'none' || parseFloat(s.outlineWidth) === 0,
             ring: s.boxShadow === 'none', hint: !!r && at(r.left + 12, r.top + 2) && at(r.right - 2, r.bottom - 2) };)js";
  auto type = [&](const char* text) {
    json keys = json::array();
    for (const char* k = text; *k; ++k) {
      keys.push_back(json{{"type", "keyDown"}, {"value", std::string(1, *k)}});
      keys.push_back(json{{"type", "keyUp"}, {"value", std::string(1, *k)}});
    }
    s.command("POST", "/actions", json{{"actions", json::array({json{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
    s.command("DELETE", "/actions", std::nullopt);
  };
  struct Case { int width, height, editor, head; const char* shot; };
  // The smallest size last: the dialog below is checked on screen there (the screen is 1600 × 1000).
  for (const Case c : {Case{1920, 1080, 92, 58, "chat-1920x1080"}, Case{1440, 900, 92, 58, "chat-1440x900"},
                       Case{1050, 700, 66, 50, "chat-1050x700"}}) {
    SCOPED_TRACE(c.shot);
    s.command("POST", "/window/rect", json{{"x", 0}, {"y", 0}, {"width", c.width}, {"height", c.height}});
    ASSERT_TRUE(eventually([&] { return s.run("return innerHeight") == c.height; })) << s.run(kSizes).dump();
    painted(s);
    auto sizes = s.run(kSizes);
    EXPECT_EQ(sizes["editor"], c.editor) << sizes.dump();
    EXPECT_EQ(sizes["head"], c.head) << sizes.dump();
    EXPECT_GT(screen_spread(c.shot), 0.05) << "the inbox looks blank";
    s.run("document.getElementById('message-input').focus(); return true;");
    type("/");
    ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('#reply-suggestions .suggestion-hint');") == true; }));
    painted(s);
    EXPECT_EQ(s.run(kEditor), (json{{"focused", true}, {"outline", true}, {"ring", true}, {"hint", true}}));
    screen_spread(std::string(c.shot) + "-suggestions");
    s.run("const i = document.getElementById('message-input'); i.value = '';"
          "i.dispatchEvent(new Event('input', { bubbles: true, composed: true })); return true;");
  }

  // The shop strip keeps its offset when opening an unread conversation changes a chip's badge.
  json strip = s.run(
      "const row = document.querySelector('.account-tab-list'); row.scrollLeft = row.scrollWidth - row.clientWidth - 60;"
      "const unread = [...document.querySelectorAll('.session:not(.selected)')].find((x) => x.querySelector('.session-unread'));"
      "if (unread) unread.click();"
      "return { left: row.scrollLeft, opened: unread ? unread.getAttribute('data-session') : '' };");
  ASSERT_GT(strip["left"].get<int>(), 0) << "the strip does not scroll at this size";
  ASSERT_NE(strip["opened"], "") << "no unread conversation to open";
  ASSERT_TRUE(eventually([&] {
    return s.run("const x = document.querySelector('.session[data-session=\"' + arguments[0] + '\"]');"
                 "return !!x && x.classList.contains('selected') && !x.querySelector('.session-unread');",
                 json::array({strip["opened"]})) == true;
  }));
  painted(s);
  EXPECT_EQ(s.run("return document.querySelector('.account-tab-list').scrollLeft;"), strip["left"]);
  screen_spread("chat-strip-after-reading");

  // A quick reply without text is refused while its dialog stays open: the
  // error toast shows in its own colour, above the dialog and its backdrop.
  s.run("document.querySelector('[data-desk-launch=\"quick\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('wa-button[data-action=\"desk-quick-new\"]')") == true; }));
  s.run("document.querySelector('wa-button[data-action=\"desk-quick-new\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('wa-dialog.app-dialog')?.open") == true; }));
  s.run("document.querySelector('wa-button[data-action=\"desk-quick-save\"]').click()");
  ASSERT_TRUE(eventually([&] { return s.run("return document.getElementById('toast').className") == "visible error"; }))
      << s.run("return document.getElementById('toast').textContent").dump();
  // The chat page's toast lets clicks through: it takes the pointer only while asked.
  json at = s.run("const el = document.getElementById('toast'); const t = el.getBoundingClientRect();"
                  "el.style.pointerEvents = 'auto';"
                  "const hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);"
                  "el.style.pointerEvents = '';"
                  "return { x: Math.round(t.left + 8), y: Math.round(t.top + t.height / 2),"
                  " open: !!document.querySelector('wa-dialog.app-dialog')?.open, top: !!hit && (hit === el || el.contains(hit)) };");
  EXPECT_EQ(at["open"], true);
  EXPECT_EQ(at["top"], true) << "the toast is not what a pointer meets at its centre";
  // The window sits at the screen's corner with no frame; the toast's colour
  // is "#925e59" once its fade-in ends.
  Image img;
  EXPECT_TRUE(eventually([&] {
    img = grab_screen(g_x->display.name());
    const unsigned char* p = img.at(at["x"].get<int>(), at["y"].get<int>());
    return p[0] == 0x92 && p[1] == 0x5e && p[2] == 0x59;
  })) << "pixel " << int(img.at(at["x"].get<int>(), at["y"].get<int>())[0]) << ","
      << int(img.at(at["x"].get<int>(), at["y"].get<int>())[1]) << "," << int(img.at(at["x"].get<int>(), at["y"].get<int>())[2]);
  keep_shot(img, "chat-dialog-error-toast");
  EXPECT_EQ(s.run(kProblems), json::array());
}
