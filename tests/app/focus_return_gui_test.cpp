// Dialogs that come up on their own as the program starts (the update notice
// when the backend offers a newer release, the survey of a user who has not
// answered it), with no control focused: closed with the Esc key, they leave
// the focus on the control they are about, where a keyboard user goes on
// from, never on the page's body. The real program under Xvfb, real keys.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "support/demo_gui.hpp"
#include "support/offline.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;

namespace {

constexpr const char* kEscape = "\xEE\x80\x8C";

XServer* g_x = x_server();

// The focused element, by its command or its tag, and whether it is drawn.
constexpr const char* kFocus = R"js(
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  if (!el.getClientRects().length) return 'not drawn: ' + el.tagName;
  return el.getAttribute('data-action') || el.tagName;)js";

// The dialog shown and done with its opening, with the focus inside it.
constexpr const char* kDialogShown = R"js(
  const d = document.querySelector('#modal wa-dialog');
  const inner = d && d.shadowRoot && d.shadowRoot.querySelector('dialog');
  return !!inner && d.open && inner.open && !inner.classList.contains('show') && d.contains(document.activeElement);)js";

class FocusReturnGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  }

  // Starts the program signed in as `profile` describes, its backend at `backend`.
  Session& start(const json& profile, const std::string& backend) {
    tandrel::testing::SeededSession seeded;
    seeded.profile = profile;
    tandrel::testing::seed_signed_in_session((fresh_home("focus-return") / "assistant.sqlite3").string(), seeded);
    session_ = std::make_unique<Session>(driver_.base(), TANDREL_TEST_BINARY, std::vector<std::string>{"main"},
                                         std::vector<std::string>{"--backend-base-url", backend});
    session_->go("tandrel://localhost/index.html");
    return *session_;
  }

  // Waits for the dialog titled `title` to come up on its own, presses Esc and
  // answers where the focus went once it closed.
  std::string escape_from(const std::string& title) {
    Session& s = *session_;
    if (!eventually([&] {
          return s.run("return document.querySelector('#modal wa-dialog')?.getAttribute('label') ?? '';")
              .get<std::string>()
              .starts_with(title);
        }))
      return "no dialog " + title;
    if (!eventually([&] { return s.run(kDialogShown) == true; })) return "the dialog never took the focus";
    shot("focus-return-" + title + "-open");
    press(kEscape);
    if (!eventually([&] { return s.run("return !document.querySelector('#modal wa-dialog');") == true; }))
      return "the dialog stayed after Esc";
    // The focus lands as the dialog leaves the page: read it after the
    // two frames the shot waits for.
    shot("focus-return-" + title + "-closed");
    return s.run(kFocus).get<std::string>();
  }
};

}  // namespace

// The backend offers a newer release: the notice comes up by itself once the
// start's own check answers; Esc leaves the focus on the update button.
TEST_F(FocusReturnGuiTest, EscOnTheUpdateNoticeShownAtStartLeavesTheFocusOnTheUpdateButton) {
  // The feed answers late enough that the page is signed in by then (it
  // shows the notice only then; else the next minute's check does); every
  // other request is dropped, as by a backend out of reach.
  fakes::HttpServer feed([](const fakes::RecordedRequest& r) {
    if (r.path() != "/downloads/latest.json") {
      fakes::Reply dropped;
      dropped.drop = true;
      return dropped;
    }
    auto reply = fakes::Reply::json(
        R"({"version":"99.0.0","notes":"修复若干问题","platforms":{"linux-x64":{"url":"https://downloads.example.com/t.tar.gz"}}})");
    reply.delay = std::chrono::milliseconds(1500);
    return reply;
  });
  start({{"displayName", "测试店主"}, {"onboardingCompleted", true}, {"surveyCompleted", true}}, feed.base_url());
  EXPECT_EQ(escape_from("发现新版本"), "update-check");
}

// A user who has not answered the survey meets it at start; Esc (as 稍后填写)
// leaves the focus on the account button that opens it again.
TEST_F(FocusReturnGuiTest, EscOnTheSurveyShownAtStartLeavesTheFocusOnTheAccountButton) {
  start({{"displayName", "测试店主"}, {"onboardingCompleted", true}, {"surveyCompleted", false}}, tandrel::testing::kNoBackendUrl);
  EXPECT_EQ(escape_from("了解一下你的生意"), "product-account");
}
