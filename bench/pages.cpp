// Business-page figures in the real program under Xvfb, on the seeded demo workspace
// (4 rental shops, 1,200 devices, 3,600 schedules): the rental board's and the devices
// page's first render and a filter change, and a 5,000-row workbook read in the worker.
// Each render runs as one task on the page thread, so its time is that task's length.
// Usage: bench_pages [path of tandrel-test]
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"
#include "bench_util.hpp"
#include "paint.hpp"
#include "workbook.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;

// One command from a click or a change until the next frame is painted, in ms: the
// synchronous render, the components' own updates and the layout that follows.
constexpr const char* kTimed = R"js(
  const [kind, selector, value, done] = arguments;
  const el = document.querySelector(selector);
  if (!el) { done(-1); return; }
  const t0 = performance.now();
  if (kind === 'click') el.click();
  else { el.value = value; el.dispatchEvent(new Event('change', { bubbles: true })); }
  const sync = performance.now() - t0;
  requestAnimationFrame(() => setTimeout(() => done({ sync, painted: performance.now() - t0 }), 0));)js";

using bench::median;

struct Figure {
  std::string name;
  std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "tandrel-test").string();
  fs::path home = fs::temp_directory_path() / ("tandrel-bench-pages-" + std::to_string(::getpid()));
  fs::remove_all(home);
  try {
    const fs::path data = home / ".local/share/local.pellow.assistant";
    fs::create_directories(data);
    tandrel::testing::seed_signed_in_session((data / "assistant.sqlite3").string());
    const std::string workbook = crypto::base64_encode(bench::five_thousand_rows(home));
    Display display;
    display.start();
    Driver driver;
    driver.start(display.name(), home);
    {
      Session s(driver.base(), binary, {"main"});
      bench::open_demo_workspace(s);
      auto counts = s.run(
          "const home = document.querySelector('.nav-item[data-page=\"home\"]'); home.click();"
          "document.querySelector('.nav-item[data-page=\"rental\"]').click();"
          "return [...document.querySelectorAll('.rental-count b')].map((b) => b.textContent);");
      std::cout << "demo board counters (devices, active, back today, overdue): " << counts.dump() << "\n";

      // Answers the painted time; keeps the longest synchronous part, the page thread's task.
      double longest = 0;
      auto timed = [&](const char* kind, const std::string& selector, const std::string& value = "") {
        json r = s.run_async(kTimed, {kind, selector, value});
        if (!r.is_object()) throw std::runtime_error("missing on the page: " + selector);
        longest = std::max(longest, r["sync"].get<double>());
        return r["painted"].get<double>();
      };
      std::vector<Figure> figures = {{"rental board, first render to paint", {}},
                                     {"rental board, search by serial to paint", {}},
                                     {"devices page, first render to paint", {}},
                                     {"devices page, status filter to paint", {}}};
      for (int i = 0; i < kRuns; ++i) {
        timed("click", ".nav-item[data-page=\"home\"]");
        figures[0].ms.push_back(timed("click", ".nav-item[data-page=\"rental\"]"));
        s.run("document.getElementById('rental-device-query').value = 'CAMERA-01'; return true;");
        figures[1].ms.push_back(timed("click", "[data-action=\"rental-search\"]"));
        s.run("document.getElementById('rental-device-query').value = '';"
              "document.querySelector('[data-action=\"rental-search\"]').click(); return true;");
        timed("click", ".nav-item[data-page=\"home\"]");
        figures[2].ms.push_back(timed("click", ".nav-item[data-page=\"devices\"]"));
        figures[3].ms.push_back(timed("change", "#device-management-status", i % 2 ? "ready" : "maintenance"));
        s.run("document.querySelector('[data-action=\"rental-manage-reset\"]').click(); return true;");
      }

      Figure read{"5,000-row workbook read in the worker", {}};
      for (int i = 0; i < 5; ++i) {
        auto r = s.run_async(
            "const done = arguments[arguments.length - 1];"
            "const bin = atob(arguments[0]); const bytes = new Uint8Array(bin.length);"
            "for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);"
            "import('./device-import-ui.js').then(async (m) => {"
            "  const t0 = performance.now();"
            "  const result = await m.readExcel({ buffer: bytes.buffer, sheetName: '设备导入' });"
            "  done({ ms: performance.now() - t0, rows: result.rows.length });"
            "}).catch((e) => done({ error: String(e && e.message) }));",
            {workbook});
        if (r.contains("error")) throw std::runtime_error("workbook read failed: " + r.dump());
        if (r["rows"] != 5000) throw std::runtime_error("workbook read answered " + r.dump());
        read.ms.push_back(r["ms"].get<double>());
      }
      figures.push_back(read);

      for (auto& f : figures) {
        std::cout << f.name << ": median " << median(f.ms) << " ms, max "
                  << *std::max_element(f.ms.begin(), f.ms.end()) << " ms over " << f.ms.size() << " runs\n";
      }
      std::cout << "longest synchronous render on the page thread: " << longest << " ms (the workbook is read off the page thread)\n";
    }
    driver.stop();
    display.stop();
  } catch (const std::exception& e) {
    std::cerr << "bench_pages: " << e.what() << "\n";
    fs::remove_all(home);
    return 1;
  }
  fs::remove_all(home);
  return 0;
}
