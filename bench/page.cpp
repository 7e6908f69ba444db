// The page in the real program under Xvfb, driven by WebKitWebDriver:
//  - process launch to the first painted sign-in gate (signed out);
//  - a "workspace-changed" event to the finished render of a busy workspace
//    (about 8,400 records, 3 MB of snapshot), the page's 300 ms delay included,
//    with the longest main-thread stall seen meanwhile (frame gap).
// Usage: bench_page [RUNS]   (default 10; medians are printed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"
#include "workspace_fixture.hpp"
#include "bench_util.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "tandrel://localhost/index.html";

using bench::die;

using bench::median;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

fs::path fresh_home(const std::string& name) {
  fs::path home = fs::temp_directory_path() / ("tandrel-bench-page-" + name);
  fs::remove_all(home);
  fs::create_directories(home);
  return home;
}

// Launch (session request, which starts the program) to the gate's first
// painted frame, read from the page's wall clock.
double gate_once(const Display& display) {
  fs::path home = fresh_home("gate");
  Driver driver;
  driver.start(display.name(), home);
  double t0 = wall_ms();
  double painted = 0;
  {
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"});
    s.go(kIndex);
    auto r = s.run_async(
        "const done = arguments[0];"
        "const check = () => document.querySelector('[data-action=\"product-login\"]')"
        "  ? requestAnimationFrame(() => requestAnimationFrame(() => done(performance.timeOrigin + performance.now())))"
        "  : setTimeout(check, 5);"
        "check();");
    painted = r.get<double>();
  }
  driver.stop();
  fs::remove_all(home);
  return painted - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!find_program("Xvfb") || !find_program("WebKitWebDriver")) die("needs Xvfb and WebKitWebDriver");
  Display display;
  display.start();

  std::vector<double> gate;
  for (int i = 0; i < runs; ++i) gate.push_back(gate_once(display));

  fs::path home = fresh_home("workspace");
  fs::path db_path = home / ".local/share/local.pellow.assistant/assistant.sqlite3";
  fs::create_directories(db_path.parent_path());
  tandrel::testing::seed_signed_in_session(db_path.string());
  int records = 0;
  {
    auto db = open_store(db_path.string());
    if (!db) die(db.error());
    auto seeded = bench::seed_busy_workspace(*db);
    if (!seeded) die(seeded.error());
    records = *seeded;
  }

  Driver driver;
  driver.start(display.name(), home);
  std::vector<double> render, stall;
  double snapshot_mb = 0;
  {
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"});
    s.go(kIndex);
    if (!eventually([&] { return s.run("return !!document.querySelector('.sidebar')") == true; },
                    std::chrono::seconds(60)))
      die("the workspace never opened");
    snapshot_mb = s.run_async(
                       "const done = arguments[0];"
                       "window.__bridge.invoke('request', { action: 'snapshot', payload: {} })"
                       "  .then((v) => done(new TextEncoder().encode(JSON.stringify(v)).length / 1e6), (e) => done(-1));")
                      .get<double>();
    for (int i = 0; i < runs; ++i) {
      // The event as the back end sends it; the render is done when the
      // workspace has been mounted again and painted.
      auto r = s.run_async(
          "const done = arguments[0];"
          "const app = document.getElementById('app');"
          "let last = performance.now(), worst = 0, ticking = true;"
          "const tick = () => { const t = performance.now(); worst = Math.max(worst, t - last); last = t;"
          "  if (ticking) requestAnimationFrame(tick); };"
          "requestAnimationFrame(tick);"
          "const t0 = performance.now();"
          "const seen = new MutationObserver(() => {"
          "  if (!app.querySelector('.sidebar')) return;"
          "  seen.disconnect();"
          "  requestAnimationFrame(() => requestAnimationFrame(() => { ticking = false;"
          "    done({ ms: performance.now() - t0, stall: worst }); }));"
          "});"
          "seen.observe(app, { childList: true });"
          "window.__bridge._emit('workspace-changed', { source: 'bench' });");
      render.push_back(r["ms"].get<double>());
      stall.push_back(r["stall"].get<double>());
    }
  }
  driver.stop();
  display.stop();
  fs::remove_all(home);

  std::printf("page in the real program, %d runs (median)\n", runs);
  std::printf("launch to painted gate:                %8.1f ms\n", median(gate));
  std::printf("workspace: %d records, %.2f MB snapshot\n", records, snapshot_mb);
  std::printf("workspace-changed to rendered (incl. 300 ms delay): %8.1f ms\n", median(render));
  std::printf("  without the delay:                   %8.1f ms\n", median(render) - 300);
  std::printf("longest frame gap meanwhile:           %8.1f ms (max %.1f)\n", median(stall),
              *std::max_element(stall.begin(), stall.end()));
  return 0;
}
