// The sign-in window's address check, navigation filter and page-load hook.
#include <gtest/gtest.h>

#include "fakes/test_shell.hpp"
#include "maker/sign_in_window.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::product_auth {
namespace {

// Builds one fixed configuration, a tenant host, two further sign-in hosts and a loopback backend
// on port 47800, and checks the decisions made from it: whether an address may start a sign-in,
// and whether a navigation is allowed, refused or counts as the return to the backend. The plain
// checks run over tables. The fixture then installs the navigation and load callbacks on a test
// shell and drives them with simulated navigations and finished loads. Lines reported by the shell
// gather in one vector that take() drains, so each count covers just the steps since the last
// drain.
Settings settings() {
  Settings s;
  s.tenant_host = "login.tandrel.example";
  s.wechat_hosts = {"open.weixin.example", "login.weixin.example"};
  s.backend_base_url = "http://127.0.0.1:47800";
  return s;
}

// The accepted rows show that the parsed address is compared, not its text: an upper-case scheme
// and host, an explicit :443 and a /./ segment all pass. The path stays case-sensitive, a trailing
// slash makes it a different path, and even an empty fragment (a lone #) is refused.
TEST(AuthorizationUrl, Table) {
  struct Case {
    const char* url;
    // The exact text matters, since two messages exist: one for input that does not parse, such as
    // a missing host or port 99999, the other for a well-formed address that breaks the rule.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"https://login.tandrel.example/oidc/auth?state=abc&x=%20y", nullptr},
      {"https://login.tandrel.example/oidc/auth", nullptr},
      {"HTTPS://LOGIN.tandrel.example/oidc/auth?state=a", nullptr},
      {"https://login.tandrel.example:443/oidc/auth?state=a", nullptr},
      {"https://login.tandrel.example/oidc/./auth?state=a", nullptr},
      {"https://login.tandrel.example/oidc/auth?state=a#", "登录地址不受信任"},
      {"https://login.tandrel.example/oidc/auth?state=a#frag", "登录地址不受信任"},
      {"https://login.tandrel.example/oidc/auth/?state=a", "登录地址不受信任"},
      {"https://login.tandrel.example/OIDC/auth", "登录地址不受信任"},
      {"http://login.tandrel.example/oidc/auth", "登录地址不受信任"},
      {"https://user@login.tandrel.example/oidc/auth", "登录地址不受信任"},
      {"https://:pw@login.tandrel.example/oidc/auth", "登录地址不受信任"},
      {"https://login.tandrel.example:8443/oidc/auth", "登录地址不受信任"},
      {"https://evil.login.tandrel.example/oidc/auth", "登录地址不受信任"},
      {"https://login.tandrel.example.evil.example/oidc/auth", "登录地址不受信任"},
      {"https://open.weixin.example/oidc/auth", "登录地址不受信任"},
      {"https://127.0.0.1/oidc/auth", "登录地址不受信任"},
      {"not a url", "登录地址无效"},
      {"https://", "登录地址无效"},
      {"https://login.tandrel.example:99999/oidc/auth", "登录地址无效"},
      // Any other scheme is an address, just not a trusted one.
      {"javascript:alert(1)", "登录地址不受信任"},
      {"ftp://login.tandrel.example/oidc/auth", "登录地址不受信任"},
      {"wss://login.tandrel.example/oidc/auth", "登录地址不受信任"},
      {"tandrel://localhost/oidc/auth", "登录地址不受信任"},
  };
  for (const auto& c : cases) {
    auto r = check_authorization_url(settings(), c.url);
    if (c.error) {
      EXPECT_FALSE(r) << c.url;
      // EXPECT_FALSE lets the loop go on, so error() is read only after r is known to hold one.
      if (!r) EXPECT_EQ(r.error(), c.error) << c.url;
    } else {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error());
    }
  }
}

// Both the filter test and the guard test read these rows, so a row added here checks the two
// together.
struct NavigationCase {
  const char* url;
  Navigation expected;
};

// Sign-in hosts are open for any path, query or fragment, but only over https on the default port
// and without user info. The backend is open for one exact path, with scheme, host and port all
// matching: port 47801 and the name localhost are both refused, while a query or fragment makes no
// difference.
std::vector<NavigationCase> navigation_cases() {
  using N = Navigation;
  return {
      {"https://login.tandrel.example/anything?x=1#y", N::kAllow},
      {"https://open.weixin.example/connect/qrconnect", N::kAllow},
      {"https://login.weixin.example/", N::kAllow},
      {"https://login.tandrel.example:443/x", N::kAllow},
      {"https://login.tandrel.example:8443/x", N::kRefuse},
      {"http://login.tandrel.example/x", N::kRefuse},
      {"http://open.weixin.example/", N::kRefuse},
      {"https://sub.open.weixin.example/", N::kRefuse},
      {"https://sub.login.tandrel.example/", N::kRefuse},
      {"https://u@login.tandrel.example/", N::kRefuse},
      {"https://evil.example/", N::kRefuse},
      {"tandrel://localhost/index.html", N::kRefuse},
      {"file:///etc/passwd", N::kRefuse},
      {"about:blank", N::kRefuse},
      {"http://127.0.0.1:47800/v1/auth/callback?state=abc&code=1", N::kReturned},
      {"http://127.0.0.1:47800/v1/auth/callback", N::kReturned},
      {"http://127.0.0.1:47800/v1/auth/callback#x", N::kReturned},
      {"http://127.0.0.1:47800/v1/auth/callback/", N::kRefuse},
      {"http://127.0.0.1:47800/v1/me", N::kRefuse},
      {"http://127.0.0.1:47801/v1/auth/callback", N::kRefuse},
      {"https://127.0.0.1:47800/v1/auth/callback", N::kRefuse},
      {"http://u@127.0.0.1:47800/v1/auth/callback", N::kRefuse},
      {"http://localhost:47800/v1/auth/callback", N::kRefuse},
  };
}

TEST(SignInNavigation, Table) {
  for (const auto& c : navigation_cases()) EXPECT_EQ(classify_navigation(settings(), c.url), c.expected) << c.url;
}

// The guard of the window's web process lets a request of the top page leave
// exactly where the filter lets the window go (the return path included).
TEST(SignInNavigation, TheGuardsRuleAgreesWithTheFilter) {
  const SiteRule rule = sign_in_rule(settings());
  // The rule answers only yes or no, so kAllow and kReturned both have to come out as true.
  for (const auto& c : navigation_cases())
    EXPECT_EQ(rule.allows(c.url), c.expected != Navigation::kRefuse) << c.url;
  // Here the expected value comes from classify_navigation itself, so this loop proves agreement
  // only. HttpsBackendReturnPath pins the actual answers for the first five addresses.
  Settings s = settings();
  s.backend_base_url = "https://api.maker.example";
  for (const char* url : {"https://api.maker.example/v1/auth/callback?state=x", "https://api.maker.example:443/v1/auth/callback",
                          "https://api.maker.example:8443/v1/auth/callback", "http://api.maker.example/v1/auth/callback",
                          "https://x.api.maker.example/v1/auth/callback", "https://api.maker.example/v1/me"})
    EXPECT_EQ(sign_in_rule(s).allows(url), classify_navigation(s, url) != Navigation::kRefuse) << url;
}

// A maker's own https backend: the return path on its host, default port.
TEST(SignInNavigation, HttpsBackendReturnPath) {
  Settings s = settings();
  s.backend_base_url = "https://api.maker.example";
  EXPECT_EQ(classify_navigation(s, "https://api.maker.example/v1/auth/callback?state=x"), Navigation::kReturned);
  EXPECT_EQ(classify_navigation(s, "https://api.maker.example:443/v1/auth/callback"), Navigation::kReturned);
  EXPECT_EQ(classify_navigation(s, "https://api.maker.example:8443/v1/auth/callback"), Navigation::kRefuse);
  EXPECT_EQ(classify_navigation(s, "http://api.maker.example/v1/auth/callback"), Navigation::kRefuse);
  EXPECT_EQ(classify_navigation(s, "https://x.api.maker.example/v1/auth/callback"), Navigation::kRefuse);
}

class SignInWindowShell : public ::testing::Test {
 protected:
  SignInWindowShell() : shell_(dir_.path(), dir_.path()) {
    // Set before the windows are added, so lines reported during setup land in lines_ too; a test
    // drains them before it counts.
    shell_.set_observer([this](const json& line) { lines_.push_back(line); });
    WindowSpec main;
    main.label = "main";
    main.url = "tandrel://localhost/index.html";
    shell_.add_window(main);
    WindowSpec login;
    login.label = std::string(kSignInLabel);
    login.url = "https://login.tandrel.example/oidc/auth?state=a";
    shell_.add_window(login);
    shell_.run_main([this] {
      Settings s = settings();
      // The settings are copied into both callbacks because the local s ends with this block,
      // while the shell keeps calling them later.
      shell_.set_navigation_filter(std::string(kSignInLabel), [this, s](const std::string& u) {
        return on_product_login_navigation(shell_, s, u);
      });
      shell_.set_load_hook(std::string(kSignInLabel),
                           [this, s](const std::string& u) { on_product_login_page(shell_, s, u); });
    });
  }
  // The observer writes to lines_ through this, and lines_ is destroyed before shell_, so the
  // shell is stopped while both still exist.
  ~SignInWindowShell() override { shell_.stop(); }
  // The empty task goes through run_main before the lines are read, and the exchange leaves an
  // empty vector for the next step.
  std::vector<json> take() {
    shell_.run_main([] {});
    return std::exchange(lines_, {});
  }
  int returned_events(const std::vector<json>& lines) {
    int n = 0;
    // emit_all reports once per window; count what "main" received.
    for (const auto& l : lines) n += l.value("event", "") == kReturnedEvent && l.value("window", "") == "main";
    return n;
  }

  testing::TempDir dir_;
  fakes::TestShell shell_;
  std::vector<json> lines_;
};

TEST_F(SignInWindowShell, ReturnToTheBackendHidesFocusesMainAndTellsThePagesOncePerLoad) {
  const std::string label(kSignInLabel);
  // Drops whatever the fixture's setup reported.
  take();
  EXPECT_TRUE(shell_.run_main([&] { return shell_.user_navigate(label, "https://open.weixin.example/qr"); }));
  auto lines = take();
  EXPECT_EQ(returned_events(lines), 0);
  EXPECT_FALSE(shell_.window(label)->hidden);

  // The return address is let through as well, not cancelled. The count below spans the whole
  // step, so a second event from either callback would fail it.
  EXPECT_TRUE(shell_.run_main(
      [&] { return shell_.user_navigate(label, "http://127.0.0.1:47800/v1/auth/callback?state=a"); }));
  lines = take();
  EXPECT_TRUE(shell_.window(label)->hidden);
  EXPECT_EQ(returned_events(lines), 1);
  bool focused_main = false;
  for (const auto& l : lines) focused_main |= l.value("shell", "") == "focus" && l.value("label", "") == "main";
  EXPECT_TRUE(focused_main);
  for (const auto& l : lines) {
    // The payload stays an empty object: state=a from the address is not handed to the pages.
    if (l.value("event", "") == kReturnedEvent) EXPECT_EQ(l["payload"], json::object()) << l;
  }

  // A second finished load on the backend tells the pages again; loads elsewhere do not.
  shell_.run_main([&] { shell_.load_finished(label, "http://127.0.0.1:47800/v1/auth/callback?state=a"); });
  shell_.run_main([&] { shell_.load_finished(label, "https://login.tandrel.example/x"); });
  // Two loads finished since the last drain, one on the backend and one on the tenant host, so a
  // total of 1 means the second added nothing.
  EXPECT_EQ(returned_events(take()), 1);

  // The filter still refuses foreign hosts after a sign-in has returned.
  EXPECT_FALSE(shell_.run_main([&] { return shell_.user_navigate(label, "https://evil.example/"); }));
}

}  // namespace
}  // namespace tandrel::product_auth
