// Bridge figures under Xvfb: the round trip of a small request, and the time
// for a workspace snapshot of about 3 MB to reach the page as a parsed value,
// with two of its parts apart: the back end making the reply text, and the
// page's JSON.parse of that text (the rest is the hand-over between processes).
// Asked again without a write the snapshot comes from the per-revision cache;
// after a write it is read anew, and the page's usual path is then to ask only
// for what moved since its copy and merge it. Each figure is given for
// messages padded with ASCII and with Chinese text (three bytes a character).
// Usage: bench_bridge [path of tandrel-test]
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/raw_json.hpp"
#include "core/store.hpp"
#include "desk/snapshot.hpp"
#include "bench_util.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

// A signed-in workspace whose snapshot is about `bytes` long.
void seed_large_workspace(const fs::path& db_path, std::size_t bytes, bool chinese) {
  fs::create_directories(db_path.parent_path());
  testing::seed_signed_in_session(db_path.string());
  auto db = open_store(db_path.string());
  if (!db) throw std::runtime_error(db.error());
  if (auto st = db->exec("BEGIN IMMEDIATE"); !st) throw std::runtime_error(st.error());
  const std::string shop = "live-bench";
  if (auto st = put_record(*db, "accounts", shop, shop,
                           json{{"id", shop}, {"accountId", shop}, {"name", "基准店铺"}, {"mode", "live"},
                                {"status", "online"}, {"updatedAt", now_ms()}});
      !st)
    throw std::runtime_error(st.error());
  std::string padding;
  for (int i = 0; i < 100; ++i) padding += chinese ? "包" : "xxx";
  std::size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    json m = {{"id", "m" + std::to_string(i)},
              {"accountId", shop},
              {"sessionId", "s" + std::to_string(i % 200)},
              {"direction", i % 2 ? "in" : "out"},
              {"text", std::string("您好，这件商品还在吗？可以小刀吗？包邮吗？谢谢！") + std::to_string(i) + padding},
              {"createdAt", now_ms() - i * 1000LL}};
    written += m.dump().size();
    if (auto st = put_record(*db, "messages", shop, m["id"].get<std::string>(), m); !st)
      throw std::runtime_error(st.error());
  }
  if (auto st = db->exec("COMMIT"); !st) throw std::runtime_error(st.error());
}

// Whole snapshots asked again without a write (the per-revision cache answers
// all but the first), whole snapshots after a write, and after a write only
// what moved, merged into the page's copy.
constexpr const char* kSnapshots = R"JS(
  const done = arguments[0];
  const call = (action, payload) => window.__bridge.invoke('request', { action, payload });
  const write = (i) => call('rule_save', { accountId: 'live-bench', id: 'bench-rule', name: '基准规则 ' + i,
                                           keywords: ['包邮'], reply: '包邮的', priority: 0 });
  const median = (v) => { v.sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
  (async () => {
    const repeated = [], parse = [], afterWrite = [], changes = [];
    let size = 0;
    for (let i = 0; i < 11; i++) {
      const t0 = performance.now();
      const v = await call('snapshot', {});
      repeated.push(performance.now() - t0);
      const text = JSON.stringify(v);
      size = text.length;
      const t1 = performance.now();
      JSON.parse(text);
      parse.push(performance.now() - t1);
    }
    repeated.shift();  // first call warms caches
    parse.shift();
    for (let i = 0; i < 10; i++) {
      await write(i);
      const t0 = performance.now();
      await call('snapshot', {});
      afterWrite.push(performance.now() - t0);
    }
    let sync = null;
    try { sync = await import('./workspace-sync.js'); } catch { /* a program without the merge */ }
    if (sync) {
      let copy = sync.applySnapshot(null, await call('snapshot', { since: '' }));
      for (let i = 0; i < 10; i++) {
        await write(100 + i);
        const t0 = performance.now();
        const next = sync.applySnapshot(copy, await call('snapshot', { since: copy.revision }));
        changes.push(performance.now() - t0);
        if (!next) throw new Error('a reply of changes did not follow the copy');
        copy = next;
      }
    }
    done({ size, repeated: median(repeated), min: repeated[0], max: repeated[repeated.length - 1],
           parse: median(parse), afterWrite: median(afterWrite), changes: changes.length ? median(changes) : null });
  })().catch((e) => done({ error: String(e && e.message || e) }));
)JS";

void run_dataset(const std::string& binary, bool chinese) {
  const char* name = chinese ? "Chinese-padded messages" : "ASCII-padded messages";
  fs::path home = fs::temp_directory_path() / ("tandrel-bench-" + std::to_string(::getpid()) + (chinese ? "-zh" : "-en"));
  fs::remove_all(home);
  const fs::path db_path = home / ".local/share/local.pellow.assistant/assistant.sqlite3";
  seed_large_workspace(db_path, 3300u * 1024u, chinese);
  std::cout << "== " << name << "\n";
  {
    // The back end's share: the reply text as the request command sends it.
    auto db = open_store(db_path.string());
    if (!db) throw std::runtime_error(db.error());
    std::vector<double> times;
    std::size_t size = 0;
    for (int i = 0; i < 11; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto reply = desk::snapshot_reply(*db);
      if (!reply) throw std::runtime_error(reply.error());
      raw_json::set_member(*reply, "cloudBackup", json{{"running", false}});
      size = raw_json::to_text(*reply).size();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::cout << "back end, snapshot reply text of " << size / 1e6 << " MB: median " << bench::median(times)
              << " ms\n";
  }
  Display display;
  display.start();
  Driver driver;
  driver.start(display.name(), home);
  {
    Session s(driver.base(), binary, {"main"});
    // Twenty-odd snapshots in one script outlast the driver's 30 s on a loaded machine.
    s.command("POST", "/timeouts", json{{"script", 600000}});
    s.go("tandrel://localhost/index.html");

    auto small = s.run_async(R"JS(
      const done = arguments[0];
      const call = () => window.__bridge.invoke('request', { action: 'window_context', payload: {} });
      (async () => {
        for (let i = 0; i < 50; i++) await call();
        const n = 1000;
        let t0 = performance.now();
        for (let i = 0; i < n; i++) await call();
        const sequential = (performance.now() - t0) / n;
        t0 = performance.now();
        await Promise.all(Array.from({ length: n }, call));
        const concurrent = performance.now() - t0;
        done({ n, sequential, concurrent });
      })().catch((e) => done({ error: String(e && e.message || e) }));
    )JS");
    if (small.contains("error")) throw std::runtime_error("round trip: " + small["error"].get<std::string>());
    std::cout << "bridge round trip (window_context): " << small["sequential"].get<double>() << " ms per call, "
              << small["n"] << " sequential calls; " << small["n"] << " concurrent calls in "
              << small["concurrent"].get<double>() << " ms\n";

    auto big = s.command("POST", "/execute/async", json{{"script", kSnapshots}, {"args", json::array()}}, 600000);
    if (big.contains("error")) throw std::runtime_error("snapshot: " + big["error"].get<std::string>());
    std::cout << "snapshot reply of " << big["size"].get<double>() / (1024 * 1024)
              << " M characters of JSON to a parsed page value, asked again without a write: median "
              << big["repeated"].get<double>() << " ms (min " << big["min"].get<double>() << ", max "
              << big["max"].get<double>() << ", 10 runs); the page's JSON.parse of that text alone: median "
              << big["parse"].get<double>() << " ms\n";
    std::cout << "whole snapshot after a write (read anew): median " << big["afterWrite"].get<double>()
              << " ms, 10 runs\n";
    if (big["changes"].is_number())
      std::cout << "after a write, only what moved, merged into the page's copy: median "
                << big["changes"].get<double>() << " ms, 10 runs\n";
    else
      std::cout << "after a write, only what moved: not offered by this program\n";
  }
  driver.stop();
  display.stop();
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "tandrel-test").string();
  try {
    run_dataset(binary, false);
    run_dataset(binary, true);
  } catch (const std::exception& e) {
    std::cerr << "bench_bridge: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
