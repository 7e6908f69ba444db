// Screen and process helpers of the GUI tests: run a program and read its
// output, grab the X root window, and count the ink a page put on screen.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/webdriver.hpp"

extern char** environ;

namespace tandrel::gui {

// One Xvfb display for a whole test program; `missing` names a tool that is not
// installed, so the tests skip instead of failing.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!find_program("Xvfb")) missing = "Xvfb is not installed";
    else if (!find_program("WebKitWebDriver")) missing = "WebKitWebDriver is not installed (package webkit2gtk-driver)";
    else if (!find_program("import")) missing = "import (imagemagick) is not installed";
    if (missing.empty()) display.start();
  }
  void TearDown() override { display.stop(); }
  Display display;
  std::string missing;
};

// Registers the display of a test program once.
inline XServer* x_server() {
  static XServer* server = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));
  return server;
}

// The root window as a binary PPM, read through ImageMagick's import.
struct Image {
  int width = 0, height = 0;
  std::string rgb;
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (static_cast<size_t>(y) * width + x);
  }
};

// Runs a program to its end and answers what it wrote on descriptor `fd`
// (1 or 2) and its wait status.
inline std::pair<std::string, int> run_reading(std::vector<std::string> argv, int fd, char* const* envp = environ) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot run " + argv[0]);
  }
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {std::move(data), status};
}

inline Image grab_screen(const std::string& display) {
  auto import = find_program("import");
  if (!import) throw std::runtime_error("import (imagemagick) is not installed");
  std::string data = run_reading({*import, "-display", display, "-window", "root", "-depth", "8", "ppm:-"}, 1).first;

  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  Image img;
  in >> magic >> img.width >> img.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255) throw std::runtime_error("unexpected screenshot format");
  img.rgb = data.substr(static_cast<size_t>(in.tellg()));
  if (img.rgb.size() < static_cast<size_t>(img.width) * img.height * 3) throw std::runtime_error("short screenshot");
  return img;
}

// Dark pixels (text) and saturated brand-yellow pixels on screen.
struct Ink {
  long dark = 0, yellow = 0;
};
inline Ink count_ink(const Image& img) {
  Ink ink;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      auto p = img.at(x, y);
      if (p[0] + p[1] + p[2] < 300) ++ink.dark;
      if (p[0] > 235 && p[1] > 190 && p[1] < 230 && p[2] < 90) ++ink.yellow;
    }
  return ink;
}

// The spread of grey levels (standard deviation, 0..1) over a box of the image
// (clipped to it): 0 is one flat colour, so a blank window, or an icon drawn as
// a dot, shows as almost nothing.
inline double gray_spread(const Image& img, int left, int top, int width, int height) {
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(img.width, left + width), y1 = std::min(img.height, top + height);
  if (x1 <= x0 || y1 <= y0) return 0;
  const double n = static_cast<double>(x1 - x0) * (y1 - y0);
  double sum = 0, squares = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      auto p = img.at(x, y);
      const double g = (0.212656 * p[0] + 0.715158 * p[1] + 0.072186 * p[2]) / 255.0;
      sum += g;
      squares += g * g;
    }
  const double mean = sum / n;
  return std::sqrt(std::max(0.0, squares / n - mean * mean));
}
// The same over the whole image.
inline double gray_spread(const Image& img) { return gray_spread(img, 0, 0, img.width, img.height); }

// A page script answering every line icon on show whose box is not the square it
// is drawn on (24 x 24 grid), or smaller than a readable 10 px: a flex or grid
// rule that squeezes an icon draws it as a sliver or a dot. Each entry names
// the icon's control and its size.
constexpr const char* kSqueezedIcons = R"js(
  return [...document.querySelectorAll('svg.icon')]
    .filter((svg) => svg.getClientRects().length > 0)
    .map((svg) => {
      const r = svg.getBoundingClientRect();
      const owner = svg.closest('[data-action], [data-page], [class]:not(svg)');
      const name = owner ? owner.getAttribute('data-action') || owner.getAttribute('data-page') || owner.className : '?';
      return { name, width: Math.round(r.width * 10) / 10, height: Math.round(r.height * 10) / 10 };
    })
    .filter((i) => Math.abs(i.width - i.height) > 0.5 || i.width < 10);)js";

// What xprop answers for one property on the test display, or empty.
inline std::string xprop(const std::vector<std::string>& where, const std::string& property) {
  static const auto program = find_program("xprop");
  std::vector<std::string> argv = {*program, "-display", x_server()->display.name()};
  argv.insert(argv.end(), where.begin(), where.end());
  argv.push_back(property);
  return run_reading(argv, 1).first;
}

// Starts `program` with `env` over this environment and waits for its exit;
// answers the wait status, or none when it was still running after the bound
// (it is then killed).
inline std::optional<int> run_to_end(std::string program, const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0) return std::nullopt;
  int status = 0;
  if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// TANDREL_GUI_SHOTS=DIR keeps each screenshot there as NAME.ppm, to look at.
inline void keep_shot(const Image& img, const std::string& name) {
  const char* dir = std::getenv("TANDREL_GUI_SHOTS");
  if (!dir) return;
  std::ofstream out(fs::path(dir) / (name + ".ppm"), std::ios::binary);
  out << "P6\n" << img.width << " " << img.height << "\n255\n";
  out.write(img.rgb.data(), static_cast<std::streamsize>(img.width) * img.height * 3);
}

}  // namespace tandrel::gui
