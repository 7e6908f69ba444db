// The real program under Xvfb: a first start shows the demo workspace, and the
// template download lands in the desktop's Downloads folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/assets.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

namespace tandrel {
namespace {

using namespace tandrel::gui;
namespace fs = std::filesystem;

constexpr const char* kIndex = "tandrel://localhost/index.html";
// Both halves must hold: #app exists and its direct .boot child is gone. The !! turns the element
// into a boolean, so the result can be compared with true below.
constexpr const char* kStarted = "return !!document.getElementById('app') && !document.querySelector('#app > .boot')";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RentalGui, FirstStartShowsTheDemoAndSavesTheTemplateToDownloads) {
  // The first missing tool ends the test as skipped, before a display or a folder is made.
  for (const char* tool : {"Xvfb", "WebKitWebDriver", "import"}) {
    if (!find_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  Display display;
  display.start();
  // The process id keeps parallel runs in separate homes, and the removal clears what an earlier
  // run with the same id left behind.
  const fs::path home = fs::temp_directory_path() / ("tandrel-rental-gui-" + std::to_string(::getpid()));
  fs::remove_all(home);
  const fs::path data = home / ".local/share/local.pellow.assistant";
  fs::create_directories(data);
  fs::create_directories(home / "Downloads");
  // The session is seeded before the driver is started with this home, so the first page load
  // already finds it.
  testing::seed_signed_in_session((data / "assistant.sqlite3").string());

  Driver driver;
  driver.start(display.name(), home);
  {
    // The inner block destroys the session before the driver and the display are stopped.
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"});
    s.go(kIndex);
    ASSERT_TRUE(eventually([&] { return s.run(kStarted) == true; })) << "the page never started";
    // Both promise outcomes become an object with ok, so a refused request comes back as a value
    // to assert on and does not leave the script waiting for its callback.
    auto invoke = [&](const std::string& action) {
      return s.run_async(
          "const done = arguments[arguments.length - 1];"
          "window.__bridge.invoke('request', {action: arguments[0], payload: {}}).then("
          "  (value) => done({ok: true, value}), (e) => done({ok: false, error: e && e.message}));",
          json::array({action}));
    };

    json snap = invoke("snapshot");
    ASSERT_EQ(snap["ok"], true) << snap.dump().substr(0, 300);
    EXPECT_EQ(snap["value"]["accounts"].size(), 6u);
    EXPECT_EQ(snap["value"]["rentalDevices"].size(), 1200u);
    EXPECT_EQ(snap["value"]["rentals"].size(), 3600u);

    json saved = invoke("rental_device_template");
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const fs::path path = saved["value"]["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), home / "Downloads");
    const auto* embedded = assets::find("/templates/device-import.xlsx");
    ASSERT_NE(embedded, nullptr);
    EXPECT_EQ(read_file(path), *assets::contents(*embedded));

    // What the user sees after the first start.
    s.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    // Kept beside the test run (the build folder under ctest) for a look.
    fs::create_directories("screenshots");
    const std::string shot = fs::absolute("screenshots/rental-first-start.png").string();
    const std::string cmd = "import -display " + display.name() + " -window root " + shot;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The exit code tells only that the command ended normally; the size floor also rejects an
    // empty or nearly empty image.
    EXPECT_GT(fs::file_size(shot), 10'000u);
  }
  // A failed ASSERT in the test body returns at once, so what counts here are EXPECT failures.
  driver.stop(::testing::Test::HasFailure());
  display.stop();
  // With an error code the removal does not throw, so a cleanup problem cannot fail the test.
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace tandrel
