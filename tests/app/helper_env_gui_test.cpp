// The programs the real program starts (the opener for links, the screenshot
// tool) get the user's environment: the engine setting the program gives its
// web processes stays with them, and a value the user set passes on as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/offline.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/store_files.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

constexpr const char* kEngineSetting = "JSC_useGenerationalGC";

// A stand-in for `name` on PATH that writes its environment to <dir>/<name>.env.
void stand_in(const fs::path& dir, const std::string& name) {
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\nenv > '" << (dir / (name + ".env")).string() << ".tmp' && mv '"
                        << (dir / (name + ".env")).string() << ".tmp' '" << (dir / (name + ".env")).string()
                        << "'\nexit 0\n";
  ::chmod(script.c_str(), 0755);
}

// The setting's line in an environment dump, empty when it is not there.
std::string setting_line(const std::string& env) {
  const std::string wanted = std::string(kEngineSetting) + "=";
  std::size_t at = env.starts_with(wanted) ? 0 : env.find("\n" + wanted);
  if (at == std::string::npos) return "";
  if (at > 0) ++at;
  return env.substr(at, env.find('\n', at) - at);
}

}  // namespace

TEST(GuiHelpers, ProgramsTheProgramStartsGetTheUsersEnvironment) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  struct Case {
    const char* users;         // the user's own setting, or none
    const char* helper_sees;   // the setting's line in a helper's environment
  };
  for (const Case& c : {Case{nullptr, ""}, Case{"true", "JSC_useGenerationalGC=true"}}) {
    SCOPED_TRACE(c.users ? c.users : "not set");
    tandrel::testing::TempDir home;
    const fs::path bin = fs::path(home.path()) / "bin";
    fs::create_directories(bin);
    stand_in(bin, "xdg-open");
    stand_in(bin, "gnome-screenshot");
    const fs::path data = fs::path(home.path()) / ".local/share/local.pellow.assistant";
    fs::create_directories(data);
    // The screenshot action is for a signed-in user.
    tandrel::testing::seed_signed_in_session((data / "assistant.sqlite3").string());

    const char* path = std::getenv("PATH");
    tandrel::testing::ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    std::optional<std::string> before;
    if (const char* v = std::getenv(kEngineSetting)) before = v;
    if (c.users) ::setenv(kEngineSetting, c.users, 1);
    else ::unsetenv(kEngineSetting);
    Driver driver;
    driver.start(g_x->display.name(), home.path());
    if (before) ::setenv(kEngineSetting, before->c_str(), 1);
    else ::unsetenv(kEngineSetting);
    {
      Session s(driver.base(), TANDREL_TEST_BINARY, {"main"}, {"--backend-base-url", tandrel::testing::kNoBackendUrl});
      s.go("tandrel://localhost/index.html");
      ASSERT_TRUE(eventually([&] {
        return s.run("return !!document.getElementById('app') && !document.querySelector('#app > .boot')") == true;
      }));
      for (const char* action : {"app_update_open", "capture_image"}) {
        SCOPED_TRACE(action);
        json r = s.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__bridge.invoke('request', { action: arguments[0], payload: {} })"
            "  .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: e && e.message }));",
            json::array({action}));
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
      }
      for (const char* helper : {"xdg-open", "gnome-screenshot"}) {
        SCOPED_TRACE(helper);
        const fs::path dump = bin / (std::string(helper) + ".env");
        ASSERT_TRUE(eventually([&] { return fs::exists(dump); })) << "the program never started it";
        const std::string env = tandrel::testing::file_bytes(dump);
        ASSERT_NE(env.find("PATH="), std::string::npos) << env;
        EXPECT_EQ(setting_line(env), c.helper_sees) << env;
      }
    }
    driver.stop(::testing::Test::HasFailure());
  }
}
