// First paint of a window started by WebKitWebDriver: the program's or the bare
// WebKitGTK window's (bench_bare_window, one static page), measured the same way.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/session.hpp"
#include "support/webdriver.hpp"

namespace tandrel::bench {

inline std::string bare_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_bare_window").string();
}

inline double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::filesystem::path fresh_home(const std::string& bench, const std::string& name) {
  auto home = std::filesystem::temp_directory_path() /
              ("tandrel-bench-" + bench + "-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  return home;
}

// Waits for `ready` (a script expression), then two animation frames; answers
// the wall-clock time of that frame in ms.
inline double painted_at(gui::Session& s, const std::string& ready) {
  std::string script = "const done = arguments[0]; const check = () => (" + ready +
                       ") ? requestAnimationFrame(() => requestAnimationFrame(() => "
                       "done(performance.timeOrigin + performance.now()))) : setTimeout(check, 5); check();";
  return s.run_async(script).get<double>();
}

// A static page of text, written once: what the bare window shows.
inline std::string bare_page_url() {
  static const std::string url = [] {
    auto page = std::filesystem::temp_directory_path() / ("tandrel-bench-bare-" + std::to_string(::getpid()) + ".html");
    std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>bare</title>"
                           "<body style='font-family:sans-serif'><h1>一个静态页面</h1><p>A bare WebKitGTK window.</p>";
    return "file://" + page.string();
  }();
  return url;
}

// Session start to the first painted frame of the bare window, in ms.
inline double bare_window_paint_ms(const gui::Display& display) {
  auto home = fresh_home("bare", "paint");
  gui::Driver driver;
  driver.start(display.name(), home);
  double t0 = wall_ms(), painted = 0;
  {
    gui::Session s(driver.base(), bare_binary(), {"main"});
    s.go(bare_page_url());
    painted = painted_at(s, "document.readyState === 'complete'");
  }
  driver.stop();
  std::filesystem::remove_all(home);
  return painted - t0;
}

// Opens the program's workspace (a signed-in store), then the demo one.
inline void open_demo_workspace(gui::Session& s) {
  s.go("tandrel://localhost/index.html");
  if (!gui::eventually([&] { return s.run("return !!document.querySelector('.sidebar')") == true; },
                       std::chrono::seconds(60)))
    throw std::runtime_error("the workspace never opened");
  s.run("document.querySelector('.mode-switch [data-mode=\"demo\"]').click(); return true;");
  if (!gui::eventually([&] { return s.run("return !!document.querySelector('.mode-banner')") == true; }))
    throw std::runtime_error("the demo workspace never showed");
}

}  // namespace tandrel::bench
