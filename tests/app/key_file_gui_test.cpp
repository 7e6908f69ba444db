// The real program under Xvfb started over an emptied protection key file:
// the user is told in a window over the main one.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/screen.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

// The titles of the windows on the display (xwininfo prints them quoted).
std::string window_tree() {
  return run_reading({*find_program("xwininfo"), "-display", g_x->display.name(), "-root", "-tree"}, 1).first;
}

// Also with the key folder and the data folder one folder (XDG_CONFIG_HOME
// equal to XDG_DATA_HOME): the repair's lock is not the program's own
// one-program-per-folder lock, which it would wait on for ever.
TEST(KeyFileGui, AnEmptiedKeyFileIsToldInAWindow) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
  for (bool one_folder : {false, true}) {
    SCOPED_TRACE(one_folder ? "config and data in one folder" : "folders of their own");
    tandrel::testing::TempDir home;
    const std::string config = one_folder ? home / "share" : home / "config";
    const fs::path keys = fs::path(config) / "local.pellow.assistant";
    fs::create_directories(keys);
    std::ofstream(keys / "data-protection.key");  // 0 bytes

    Child program;
    program.start({TANDREL_TEST_BINARY}, {{"DISPLAY", g_x->display.name()},
                                          {"HOME", home.path()},
                                          {"XDG_DATA_HOME", home / "share"},
                                          {"XDG_CONFIG_HOME", config},
                                          {"XDG_CACHE_HOME", home / "cache"},
                                          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
    ASSERT_TRUE(eventually([] { return window_tree().find("\"Tandrel 提示\"") != std::string::npos; })) << window_tree();
    EXPECT_EQ(fs::file_size(keys / "data-protection.key"), 32u);
    bool kept = false;
    for (const auto& e : fs::directory_iterator(keys))
      kept = kept || e.path().filename().string().rfind("data-protection.key.unusable-", 0) == 0;
    EXPECT_TRUE(kept);
    // The main window is there behind it, and the program runs on.
    EXPECT_NE(window_tree().find("\"Tandrel\""), std::string::npos) << window_tree();
    EXPECT_EQ(::waitpid(program.pid(), nullptr, WNOHANG), 0);

    // The dialog's text has painted once the screen holds more than the gate.
    Image img = grab_screen(g_x->display.name());
    keep_shot(img, one_folder ? "key-file-notice-one-folder" : "key-file-notice");
    EXPECT_GT(count_ink(img).dark, 50) << "the window shows no text";
    program.stop();
    // The next case looks for its own notice.
    ASSERT_TRUE(eventually([] { return window_tree().find("\"Tandrel 提示\"") == std::string::npos; }));
  }
}

// A repair that cannot take its lock (a folder in the lock file's place)
// leaves the key as it is and says so, with that cause, in a window.
TEST(KeyFileGui, ARepairThatCannotLockIsToldInAWindow) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
  tandrel::testing::TempDir home;
  const fs::path keys = fs::path(home / "config") / "local.pellow.assistant";
  fs::create_directories(keys / "data-protection.key.lock");
  std::ofstream(keys / "data-protection.key");  // 0 bytes

  Child program;
  program.start({TANDREL_TEST_BINARY}, {{"DISPLAY", g_x->display.name()},
                                        {"HOME", home.path()},
                                        {"XDG_DATA_HOME", home / "share"},
                                        {"XDG_CONFIG_HOME", home / "config"},
                                        {"XDG_CACHE_HOME", home / "cache"},
                                        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  ASSERT_TRUE(eventually([] { return window_tree().find("\"Tandrel 提示\"") != std::string::npos; })) << window_tree();
  EXPECT_EQ(fs::file_size(keys / "data-protection.key"), 0u) << "the key was changed";
  EXPECT_EQ(::waitpid(program.pid(), nullptr, WNOHANG), 0);
  Image img = grab_screen(g_x->display.name());
  keep_shot(img, "key-file-notice-no-lock");
  EXPECT_GT(count_ink(img).dark, 50) << "the window shows no text";
  program.stop();
  ASSERT_TRUE(eventually([] { return window_tree().find("\"Tandrel 提示\"") == std::string::npos; }));
}

}  // namespace
