// The chat desk in the real program under Xvfb, driven by WebKitWebDriver:
//  - entering the inbox (click to the second painted frame) of the demo
//    workspace, and of one with 2,000 more demo conversations of 50 messages;
//  - keystrokes in the inbox search on the large one (input event to the
//    second painted frame, and the script's own share), apart for those that
//    change the selected conversation; the first keystroke after a snapshot
//    also builds the search index and is printed alone.
// Usage: bench_chat [RUNS]   (default 10; medians are printed)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"
#include "bench_util.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "tandrel://localhost/index.html";

using bench::die;

using bench::median;

// 2,000 conversations of 50 messages in one more demo shop, so nothing syncs.
void seed_large(Db& db) {
  auto tx = Transaction::begin(db);
  if (!tx) die(tx.error());
  const std::string shop = "bench-demo";
  auto put = [&](const char* kind, const std::string& id, const json& body) {
    if (auto st = put_record(db, kind, shop, id, body); !st) die(st.error());
  };
  put("accounts", shop, {{"id", shop}, {"accountId", shop}, {"name", "压测小店"}, {"mode", "demo"}, {"status", "demo"}});
  const long long t0 = 1765680000000LL;
  for (int i = 0; i < 2000; ++i) {
    std::string sid = "bench-s" + std::to_string(i);
    put("sessions", sid,
        {{"id", sid}, {"accountId", shop}, {"buyer", "买家" + std::to_string(i)}, {"buyerId", std::to_string(3300000000LL + i)},
         {"lastText", "好的，已经拍下了，麻烦尽快发货"}, {"time", t0 - i * 60000LL}, {"unread", i % 3},
         {"itemId", "item-" + std::to_string(i % 200)}, {"itemTitle", "九成新 微单相机 套机"}});
    for (int m = 0; m < 50; ++m) {
      std::string mid = sid + "-m" + std::to_string(m);
      put("messages", mid,
          {{"id", mid}, {"accountId", shop}, {"sessionId", sid}, {"mine", m % 2 == 0},
           {"text", "您好，请问这个还在吗？可以包邮吗？成色怎么样 第" + std::to_string(m) + "条"},
           {"time", t0 - i * 60000LL - (50 - m) * 1000LL}});
    }
  }
  if (auto st = tx->commit(); !st) die(st.error());
}

const char* kEnter =
    "const done = arguments[0];"
    "document.querySelector('.nav-item[data-page=\"home\"]').click();"
    "requestAnimationFrame(() => {"
    "  const t0 = performance.now();"
    "  document.querySelector('.nav-item[data-page=\"chat\"]').click();"
    "  requestAnimationFrame(() => requestAnimationFrame(() =>"
    "    done([performance.now() - t0, document.querySelectorAll('.inbox .session').length])));"
    "});";

const char* kKey =
    "const [text, done] = arguments;"
    "const f = document.getElementById('search');"
    "const t0 = performance.now();"
    "f.value = text;"
    "f.dispatchEvent(new Event('input', { bubbles: true, composed: true }));"
    "const script = performance.now() - t0;"
    "requestAnimationFrame(() => requestAnimationFrame(() =>"
    "  done([performance.now() - t0, document.querySelectorAll('.inbox .session').length, script])));";

struct Figures {
  double enter = 0, first_key = 0, key = 0, key_script = 0, narrow = 0, narrow_script = 0;
  int rows = 0;
};

Figures measure(const Display& display, const std::string& name, bool large, int runs) {
  fs::path home = fs::temp_directory_path() / ("tandrel-bench-chat-" + name);
  fs::remove_all(home);
  fs::path db_path = home / ".local/share/local.pellow.assistant/assistant.sqlite3";
  fs::create_directories(db_path.parent_path());
  tandrel::testing::seed_signed_in_session(db_path.string());
  if (large) {
    auto db = open_store(db_path.string());
    if (!db) die(db.error());
    seed_large(*db);
  }
  Driver driver;
  driver.start(display.name(), home);
  Figures f;
  {
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"});
    s.go(kIndex);
    if (!eventually([&] { return s.run("return !!document.querySelector('.sidebar .nav-item')") == true; },
                    std::chrono::seconds(60)))
      die("the workspace never opened");
    s.run("document.querySelector('[data-mode=\"demo\"]').click()");
    std::vector<double> enter;
    for (int i = 0; i < runs; ++i) {
      auto r = s.run_async(kEnter);
      enter.push_back(r[0].get<double>());
      f.rows = r[1].get<int>();
    }
    f.enter = median(enter);
    if (large) {
      // Keystrokes whose first match changes (the thread is rebuilt) and
      // keystrokes that narrow the list while the selected conversation stays.
      const std::vector<std::string> moving = {"买家19", "买家1", "买家199", "买家7", "买家42"};
      const std::vector<std::string> staying = {"好", "好的", "好的，", "好的，已", "好的，已经"};
      auto first = s.run_async(kKey, json::array({"买家"}));
      f.first_key = first[0].get<double>();
      auto series = [&](const std::vector<std::string>& words, double& total, double& script) {
        std::vector<double> keys, scripts;
        for (int i = 0; i < runs; ++i) {
          for (const auto& w : words) {
            auto r = s.run_async(kKey, json::array({w}));
            keys.push_back(r[0].get<double>());
            scripts.push_back(r[2].get<double>());
          }
          s.run_async(kKey, json::array({""}));
        }
        total = median(keys);
        script = median(scripts);
      };
      series(moving, f.key, f.key_script);
      series(staying, f.narrow, f.narrow_script);
      s.run_async(kKey, json::array({""}));
    }
  }
  driver.stop();
  fs::remove_all(home);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!find_program("Xvfb") || !find_program("WebKitWebDriver")) die("needs Xvfb and WebKitWebDriver");
  Display display;
  display.start();
  auto demo = measure(display, "demo", false, runs);
  std::printf("inbox render, demo workspace (%d rows shown): median %.1f ms over %d runs\n", demo.rows, demo.enter, runs);
  auto large = measure(display, "large", true, runs);
  std::printf("inbox render, demo + 2,000 conversations x 50 messages (%d rows shown): median %.1f ms over %d runs\n",
              large.rows, large.enter, runs);
  std::printf("search keystroke on it: first %.1f ms (builds the index)\n", large.first_key);
  std::printf("  a keystroke that changes the selected conversation: median %.1f ms to the second painted frame"
              " (script %.1f ms)\n", large.key, large.key_script);
  std::printf("  a keystroke that keeps it: median %.1f ms to the second painted frame (script %.1f ms)\n", large.narrow,
              large.narrow_script);
  display.stop();
  return 0;
}
