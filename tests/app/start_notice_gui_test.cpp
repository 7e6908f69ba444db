// A start-up notice in the real program under Xvfb with a window manager: it
// belongs to the main window (transient for it), and a later start that brings
// the program forward leaves the notice above the main window, with the focus.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

std::vector<unsigned long> window_ids(const std::string& text) {
  std::vector<unsigned long> ids;
  static const std::regex hex("0x[0-9a-fA-F]+");
  for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it)
    ids.push_back(std::stoul(it->str(), nullptr, 16));
  return ids;
}

std::string hex_id(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

// The managed windows of a process, by title.
std::map<std::string, unsigned long> windows_of(pid_t pid) {
  std::map<std::string, unsigned long> out;
  for (unsigned long id : window_ids(xprop({"-root"}, "_NET_CLIENT_LIST"))) {
    if (xprop({"-id", hex_id(id)}, "_NET_WM_PID").find("= " + std::to_string(pid) + "\n") == std::string::npos)
      continue;
    std::string name = xprop({"-id", hex_id(id)}, "_NET_WM_NAME");
    auto open = name.find('"');
    auto close = name.rfind('"');
    if (open != std::string::npos && close > open) out[name.substr(open + 1, close - open - 1)] = id;
  }
  return out;
}

std::optional<unsigned long> active_window() {
  auto ids = window_ids(xprop({"-root"}, "_NET_ACTIVE_WINDOW"));
  if (ids.empty()) return std::nullopt;
  return ids[0];
}

// Bottom to top.
std::vector<unsigned long> stacking() { return window_ids(xprop({"-root"}, "_NET_CLIENT_LIST_STACKING")); }

class StartNoticeGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    if (!find_program("openbox")) GTEST_SKIP() << "openbox is not installed";
    if (!find_program("xprop")) GTEST_SKIP() << "xprop (x11-utils) is not installed";
    root_ = fs::temp_directory_path() / ("tandrel-notice-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    wm_.start({*find_program("openbox"), "--sm-disable"}, env_for(root_ / "wm"));
    ASSERT_TRUE(eventually([] {
      return xprop({"-root"}, "_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    })) << "the window manager never started";
  }
  void TearDown() override {
    wm_.stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::map<std::string, std::string> env_for(const fs::path& home) {
    fs::create_directories(home);
    return {{"DISPLAY", g_x->display.name()},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  }

  fs::path root_;
  Child wm_;
};

}  // namespace

TEST_F(StartNoticeGui, ANoticeStaysAboveTheMainWindowALaterStartBringsForward) {
  // A user folder deep enough that the kept file's path cannot fit on one line.
  const fs::path home = root_ / "用户的主文件夹" / "a-rather-long-folder-name-for-the-users-home" / "and-one-more-level-below-it";
  const auto env = env_for(home);
  const fs::path data = home / ".local/share/local.pellow.assistant";
  fs::create_directories(data);
  const std::string store = (data / "assistant.sqlite3").string();
  tandrel::testing::seed_signed_in_session(store);
  tandrel::testing::mark_demo_written(store);
  fs::resize_file(store, fs::file_size(store) / 2);

  Child first;
  first.start({TANDREL_TEST_BINARY}, env);
  std::map<std::string, unsigned long> windows;
  ASSERT_TRUE(eventually([&] {
    windows = windows_of(first.pid());
    return windows.size() >= 2 && windows.count("Tandrel 提示");
  })) << "the notice and the main window never both showed";
  const unsigned long notice = windows.at("Tandrel 提示");
  unsigned long main = 0;
  for (const auto& [title, id] : windows)
    if (id != notice) main = id;

  auto transient = window_ids(xprop({"-id", hex_id(notice)}, "WM_TRANSIENT_FOR"));
  ASSERT_EQ(transient.size(), 1u) << "the notice is not transient for any window";
  EXPECT_EQ(transient[0], main) << "the notice is transient for another window";

  // Another program takes the focus; then the program is started again on its folder.
  Child other;
  other.start({TANDREL_TEST_BINARY}, env_for(root_ / "other"));
  ASSERT_TRUE(eventually([&] {
    auto theirs = windows_of(other.pid());
    auto active = active_window();
    return !theirs.empty() && active && *active == theirs.begin()->second;
  })) << "the other program never took the focus";

  auto status = run_to_end(TANDREL_TEST_BINARY, env);
  ASSERT_TRUE(status) << "the later start kept running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  EXPECT_TRUE(eventually([&] {
    auto active = active_window();
    return active && *active == notice;
  })) << "the notice does not have the focus";
  auto order = stacking();
  auto at = [&](unsigned long id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_GT(at(notice), at(main)) << "the main window came up over the notice";
  for (const auto& [title, id] : windows_of(other.pid())) EXPECT_GT(at(main), at(id)) << "the program was not brought forward";
  keep_shot(grab_screen(g_x->display.name()), "start-notice-over-main");
}
