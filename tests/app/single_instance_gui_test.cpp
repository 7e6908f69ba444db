// One program per data folder, with the real program under Xvfb and a window
// manager: a second start on the same folder brings the first one's main
// window forward and ends; a start on another folder runs beside it; a start
// right after a close opens once the closing program lets go of the folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

#include "support/backend_process.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

std::vector<std::string> window_ids(const std::string& text) {
  std::vector<std::string> ids;
  static const std::regex hex("0x[0-9a-fA-F]+");
  for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it) ids.push_back(it->str());
  return ids;
}

// The managed top-level window of a process, once the window manager has it.
std::optional<std::string> window_of(pid_t pid) {
  for (const auto& id : window_ids(xprop({"-root"}, "_NET_CLIENT_LIST"))) {
    if (xprop({"-id", id}, "_NET_WM_PID").find("= " + std::to_string(pid) + "\n") != std::string::npos) return id;
  }
  return std::nullopt;
}

// The window's inside, in screen pixels: left, top, width, height.
std::array<int, 4> window_box(const std::string& id) {
  const std::string info =
      run_reading({*find_program("xwininfo"), "-display", g_x->display.name(), "-id", id}, 1).first;
  std::array<int, 4> box{};
  const char* names[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
  for (int i = 0; i < 4; ++i) {
    auto at = info.find(names[i]);
    if (at != std::string::npos) box[i] = std::atoi(info.c_str() + at + std::strlen(names[i]));
  }
  return box;
}

std::string active_window() {
  auto ids = window_ids(xprop({"-root"}, "_NET_ACTIVE_WINDOW"));
  return ids.empty() ? std::string() : ids[0];
}

bool same_window(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && std::stoul(a, nullptr, 16) == std::stoul(b, nullptr, 16);
}

class SingleInstanceGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    if (!find_program("openbox")) GTEST_SKIP() << "openbox is not installed";
    if (!find_program("xprop")) GTEST_SKIP() << "xprop (x11-utils) is not installed";
    root_ = fs::temp_directory_path() / ("tandrel-single-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    wm_.start({*find_program("openbox"), "--sm-disable"}, env_for("wm"));
    ASSERT_TRUE(eventually([] { return xprop({"-root"}, "_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }))
        << "the window manager never started";
  }
  void TearDown() override {
    wm_.stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A user's HOME of its own below the test folder: its data folder is `name`'s.
  std::map<std::string, std::string> env_for(const std::string& name) {
    const fs::path home = root_ / name;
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

// Asks the window manager to close a window, as its close button does: the
// program is told through WM_DELETE_WINDOW and ends in its own way.
bool close_as_user(const std::string& window) {
  static const auto wmctrl = find_program("wmctrl");
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_entries.push_back(*e);
  env_entries.push_back("DISPLAY=" + g_x->display.name());
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  return run_reading({*wmctrl, "-i", "-c", window}, 1, envp.data()).second == 0;
}

// Whether a child has not ended yet; it is left to be reaped by its owner.
bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A request sits unread at the loopback port: the stopped server's kernel
// took the connection and its bytes, and nobody reads them.
bool request_waiting_at(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const std::string unread = queues.substr(queues.find(':') + 1);
    if (state == "01" && local.ends_with(hex) && unread.find_first_not_of('0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// A close while a cloud call hangs (the backend stopped), and a start within
// a second: the closing program lets go of the folder without waiting for the
// call, and the new start waits for it and shows its window. The program is
// started and closed as a user does: a driver ends it at once on the close.
TEST_F(SingleInstanceGui, AStartRightAfterACloseWithACloudCallHangingShowsItsWindow) {
  if (!find_program("wmctrl")) GTEST_SKIP() << "wmctrl is not installed";
  if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
  tandrel::testing::BackendProcess backend;
  const fs::path home = root_ / "a";
  const fs::path store = home / ".local/share/local.pellow.assistant/assistant.sqlite3";
  fs::create_directories(store.parent_path());
  tandrel::testing::seed_signed_in_session(store.string());
  tandrel::testing::mark_demo_written(store.string());
  const int port = std::stoi(backend.base_url().substr(backend.base_url().rfind(':') + 1));
  ASSERT_EQ(::kill(backend.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{backend.pid()};

  // Signed in, the program backs up as it starts; the call hangs for the
  // whole of its network deadline.
  Child first;
  first.start({TANDREL_TEST_BINARY, "--backend-base-url", backend.base_url()}, env_for("a"));
  std::optional<std::string> first_window;
  ASSERT_TRUE(eventually([&] { return (first_window = window_of(first.pid())).has_value(); }))
      << "the first program's window never showed";
  ASSERT_TRUE(eventually([&] { return request_waiting_at(port); })) << "no call reached the backend";
  ASSERT_TRUE(running(first.pid())) << "the first program ended before the close";

  ASSERT_TRUE(close_as_user(*first_window)) << "wmctrl could not ask for the close";
  // The user starts it again once the window has gone.
  ASSERT_TRUE(eventually([&] { return !window_of(first.pid()); })) << "the window never closed";
  Child second;
  second.start({TANDREL_TEST_BINARY, "--backend-base-url", backend.base_url()}, env_for("a"));
  std::optional<std::string> window;
  int status = 0;
  bool ended = false;
  eventually([&] {
    ended = ended || ::waitpid(second.pid(), &status, WNOHANG) == second.pid();
    return ended || (window = window_of(second.pid())).has_value();
  });
  ASSERT_FALSE(ended) << "the new start ended (wait status " << status << ") without a window"
                      << (running(first.pid()) ? ", the closing program still running" : "");
  // Its own window (by its pid): it opened on the folder, not handed over.
  ASSERT_TRUE(window) << "the new start never showed its window";
  // Its page draws the workspace: more than a blank or the faint loading text.
  Image shot;
  double spread = 0;
  eventually([&] {
    shot = grab_screen(g_x->display.name());
    auto [left, top, width, height] = window_box(*window);
    spread = gray_spread(shot, left, top, width, height);
    return spread > 0.04;
  });
  keep_shot(shot, "single-instance-after-close");
  EXPECT_GT(spread, 0.04) << "the new window stays blank";
  EXPECT_EQ(::waitpid(second.pid(), nullptr, WNOHANG), 0) << "the new start ended";
}

// A folder held by something that never answers and never lets go: the
// start gives up and says why in a window, not only on standard error.
TEST_F(SingleInstanceGui, AStartThatGivesUpOnAHeldFolderSaysWhyInAWindow) {
  if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
  const fs::path folder = root_ / "held/.local/share/local.pellow.assistant";
  fs::create_directories(folder);
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Child program;
  program.start({TANDREL_TEST_BINARY}, env_for("held"));
  auto tree = [] {
    return run_reading({*find_program("xwininfo"), "-display", g_x->display.name(), "-root", "-tree"}, 1).first;
  };
  EXPECT_TRUE(eventually([&] { return tree().find("\"Tandrel 无法启动\"") != std::string::npos; })) << tree();
  Image shot = grab_screen(g_x->display.name());
  keep_shot(shot, "single-instance-gave-up");
  EXPECT_GT(count_ink(shot).dark, 50) << "the window shows no text";
  program.stop();
  ::close(held);
}

TEST_F(SingleInstanceGui, ASecondStartOnTheSameFolderPresentsTheFirstAndEnds) {
  Child first;
  first.start({TANDREL_TEST_BINARY}, env_for("a"));
  std::optional<std::string> first_window;
  ASSERT_TRUE(eventually([&] { return (first_window = window_of(first.pid())).has_value(); }))
      << "the first program's window never showed";

  // A program on another folder runs beside it and takes the focus.
  Child other;
  other.start({TANDREL_TEST_BINARY}, env_for("b"));
  std::optional<std::string> other_window;
  ASSERT_TRUE(eventually([&] { return (other_window = window_of(other.pid())).has_value(); }))
      << "a program on another folder never showed its window";
  ASSERT_TRUE(eventually([&] { return same_window(active_window(), *other_window); }));

  // A second start on the first folder hands over and ends by itself.
  auto status = run_to_end(TANDREL_TEST_BINARY, env_for("a"));
  ASSERT_TRUE(status) << "the second start kept running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  EXPECT_TRUE(eventually([&] { return same_window(active_window(), *first_window); }))
      << "the first program's window was not brought forward";
  EXPECT_EQ(::waitpid(first.pid(), nullptr, WNOHANG), 0) << "the first program ended";
  EXPECT_EQ(::waitpid(other.pid(), nullptr, WNOHANG), 0) << "the program on another folder ended";
  Image shot = grab_screen(g_x->display.name());
  keep_shot(shot, "single-instance-presented");
}
