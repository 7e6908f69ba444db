// What the user sees of a store fault at start, in the real program under
// Xvfb: a start that cannot go on says why in a window, and a damaged store
// set aside is told in a window over the workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/store.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

class StoreFaultWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
    data_ = (fs::path(home_.path()) / "share" / "local.pellow.assistant").string();
    fs::create_directories(data_);
    const std::string store = data_ + "/assistant.sqlite3";
    tandrel::testing::seed_signed_in_session(store);
    tandrel::testing::mark_demo_written(store);
  }

  std::string store() const { return data_ + "/assistant.sqlite3"; }

  // The real program on the test display, over this test's own folders.
  void start() {
    const std::string home = home_.path();
    program_.start({TANDREL_TEST_BINARY}, {{"DISPLAY", g_x->display.name()},
                                           {"HOME", home},
                                           {"XDG_DATA_HOME", home + "/share"},
                                           {"XDG_CONFIG_HOME", home + "/config"},
                                           {"XDG_CACHE_HOME", home + "/cache"},
                                           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  }

  // The titles of the windows on the display (xwininfo prints them quoted).
  std::string window_tree() const {
    return run_reading({*find_program("xwininfo"), "-display", g_x->display.name(), "-root", "-tree"}, 1).first;
  }
  bool window_shown(const std::string& title) const {
    return window_tree().find("\"" + title + "\"") != std::string::npos;
  }
  void screenshot(const std::string& name) const {
    run_reading({*find_program("import"), "-display", g_x->display.name(), "-window", "root",
                 (fs::temp_directory_path() / ("tandrel-gui-" + name + ".png")).string()},
                1);
  }

  tandrel::testing::TempDir home_;
  std::string data_;
  Child program_;
};

TEST_F(StoreFaultWindows, AStartThatCannotGoOnSaysWhyInAWindow) {
  {
    auto db = open_store(store());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA user_version=9"));
  }
  start();
  ASSERT_TRUE(eventually([&] { return window_shown("Tandrel 无法启动"); })) << window_tree();
  screenshot("start-failure");
  EXPECT_GT(count_ink(grab_screen(g_x->display.name())).dark, 50) << "the window shows no text";
  // It waits for the user; the program has not gone on to run without its store.
  EXPECT_TRUE(program_.pid() > 0 && ::waitpid(program_.pid(), nullptr, WNOHANG) == 0);
}

TEST_F(StoreFaultWindows, ADamagedStoreSetAsideIsToldInAWindowOverTheWorkspace) {
  fs::resize_file(store(), fs::file_size(store()) / 2);
  start();
  ASSERT_TRUE(eventually([&] { return window_shown("Tandrel 提示"); })) << window_tree();
  bool kept = false;
  for (const auto& e : fs::directory_iterator(data_))
    kept = kept || e.path().filename().string().find("damaged") != std::string::npos;
  EXPECT_TRUE(kept);
  EXPECT_FALSE(window_shown("Tandrel 无法启动"));
  screenshot("damaged-store-notice");
  EXPECT_GT(count_ink(grab_screen(g_x->display.name())).dark, 50) << "the window shows no text";
}

}  // namespace
