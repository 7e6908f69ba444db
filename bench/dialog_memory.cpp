// What opening a dialog costs the web process for good: the real program under
// Xvfb on the demo workspace's rules page opens and closes the new-rule dialog
// again and again, and the web process's memory is read every 10 opens: the
// slope over those samples, in KB an open, and what stays once the process has
// been left idle long enough to give back what it can (the engine releases its
// caches and freed heap at a check every 30 s), against the same before.
// Usage: bench_dialog_memory [OPENS] [--composited] [path of tandrel-test]
//   OPENS (default 300) follow 20 that warm the caches up. --composited runs
//   the engine compositing (in software here), as the program does by
//   default; without it, as the GUI tests run it.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"
#include "bench_util.hpp"
#include "paint.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

struct Memory {
  double pss_mb = 0;
  double written_mb = 0;  // private pages written to: the heaps, whatever else maps the libraries
};

// The web processes' memory, from the kernel's sums of their mappings.
Memory web_memory() {
  Memory m;
  for (pid_t pid : tandrel::testing::web_processes()) {
    std::istringstream in(tandrel::testing::proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string key;
    double kb = 0;
    std::string unit;
    while (in >> key) {
      if (key == "Pss:" && in >> kb >> unit) m.pss_mb += kb / 1024;
      else if (key == "Private_Dirty:" && in >> kb >> unit) m.written_mb += kb / 1024;
    }
  }
  return m;
}

// The least the web process holds over 45 s left idle.
Memory settled() {
  Memory least{1e12, 1e12};
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Memory m = web_memory();
    least.pss_mb = std::min(least.pss_mb, m.pss_mb);
    least.written_mb = std::min(least.written_mb, m.written_mb);
  }
  return least;
}

// `act` (statements), then `ready` (an expression) awaited, then two painted frames.
void step(Session& s, const std::string& act, const std::string& ready) {
  const json r = s.run_async("const done = arguments[0]; const t0 = performance.now();" + act +
                             "; const check = () => (" + ready +
                             ") ? requestAnimationFrame(() => requestAnimationFrame(() => done('')))"
                             " : performance.now() - t0 > 60000 ? done('never ready') : setTimeout(check, 5); check();");
  if (r != "") throw std::runtime_error(act + ": " + r.dump());
}

void open_and_close(Session& s) {
  step(s, "document.querySelector('[data-action=\"new-rule\"]').click()",
       "!!document.querySelector('#modal wa-dialog')?.open && !!document.getElementById('rule-name')");
  step(s, "document.querySelector('#modal [data-action=\"close-modal\"]').click()", "!document.querySelector('#modal wa-dialog')");
}

// MB a sample: the least-squares slope.
double slope(const std::vector<double>& v) {
  double mx = 0, my = 0;
  const double n = static_cast<double>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) mx += static_cast<double>(i), my += v[i];
  mx /= n;
  my /= n;
  double num = 0, den = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    num += (static_cast<double>(i) - mx) * (v[i] - my);
    den += (static_cast<double>(i) - mx) * (static_cast<double>(i) - mx);
  }
  return den > 0 ? num / den : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int opens = 300;
  bool composited = false;
  std::string program = TANDREL_TEST_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--composited") composited = true;
    else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) opens = std::max(10, std::atoi(a.c_str()));
    else program = a;
  }
  constexpr int kEvery = 10;
  opens = (opens + kEvery - 1) / kEvery * kEvery;
  if (!find_program("Xvfb") || !find_program("WebKitWebDriver")) bench::die("needs Xvfb and WebKitWebDriver");
  const fs::path home = bench::fresh_home("dialog-memory", "workspace");
  std::vector<double> pss, written;
  Memory before, after;
  try {
    const fs::path data = home / ".local/share/local.pellow.assistant";
    fs::create_directories(data);
    tandrel::testing::seed_signed_in_session((data / "assistant.sqlite3").string());
    Display display;
    display.start();
    Driver driver;
    driver.start(display.name(), home, {}, composited);
    {
      Session s(driver.base(), program, {"main"});
      s.command("POST", "/timeouts", json{{"script", 120000}});
      bench::open_demo_workspace(s);
      step(s, "document.querySelector('.nav-item[data-page=\"rules\"]').click()",
           "!!document.querySelector('[data-action=\"new-rule\"]')");
      for (int i = 0; i < 20; ++i) open_and_close(s);
      before = settled();
      for (int i = 0; i <= opens; ++i) {
        if (i % kEvery == 0) {
          const Memory m = web_memory();
          pss.push_back(m.pss_mb);
          written.push_back(m.written_mb);
          std::fprintf(stderr, "  %4d opens  web %7.1f MB, private written %7.1f MB\n", i, m.pss_mb, m.written_mb);
        }
        if (i < opens) open_and_close(s);
      }
      after = settled();
    }
    driver.stop();
    display.stop();
  } catch (const std::exception& e) {
    std::cerr << "bench_dialog_memory: " << e.what() << "\n";
    fs::remove_all(home);
    return 1;
  }
  fs::remove_all(home);
  std::printf("the new-rule dialog opened and closed %d times on the rules page (%s), after 20 to warm up\n", opens,
              composited ? "compositing in software" : "without compositing, as the GUI tests run");
  std::printf("  web process: %.1f -> %.1f MB PSS, private written %.1f -> %.1f MB\n", pss.front(), pss.back(), written.front(),
              written.back());
  std::printf("  an open, while in use (slope): PSS %+.1f KB, private written %+.1f KB\n", slope(pss) / kEvery * 1024,
              slope(written) / kEvery * 1024);
  std::printf("  left idle 45 s before and after: %.1f -> %.1f MB PSS, private written %.1f -> %.1f MB\n", before.pss_mb,
              after.pss_mb, before.written_mb, after.written_mb);
  std::printf("  kept an open, for good: PSS %+.1f KB, private written %+.1f KB\n",
              (after.pss_mb - before.pss_mb) / opens * 1024, (after.written_mb - before.written_mb) / opens * 1024);
  return 0;
}
