// Times the rental book on the demo workspace: the seed of a fresh workspace
// (8,467 records), a 5,000-row import preview, and a schedule save that books
// 50 devices against the 3,600 seeded schedules. Medians of several runs.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/raw_json.hpp"
#include "core/store.hpp"
#include "rental/demo.hpp"
#include "rental/rental.hpp"
#include "bench_util.hpp"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

using bench::median;

template <class F>
double time_ms(F fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

using bench::die;

Db fresh_store(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto db = open_store((dir / "assistant.sqlite3").string());
  if (!db) die(db.error());
  return std::move(*db);
}

// Runs one rental action inside its own transaction, as the local handler does.
ActionResult in_transaction(Db& db, std::string_view action, const json& payload, bool keep) {
  auto tx = Transaction::begin(db);
  if (!tx) die(tx.error());
  auto r = rental::handle_rental_action(action, payload, json_str(payload, "accountId"), db);
  if (keep && r) {
    if (auto st = tx->commit(); !st) die(st.error());
  } else if (auto st = tx->rollback(); !st) {
    die(st.error());
  }
  return r;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tandrel-bench-rental-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path root = tmpl;
  constexpr int kRuns = 7;

  std::vector<double> seed_times;
  for (int r = 0; r < kRuns; ++r) {
    Db db = fresh_store(root / ("seed-" + std::to_string(r)));
    seed_times.push_back(time_ms([&] {
      if (auto st = rental::seed_demo(db); !st) die(st.error());
    }));
  }

  Db db = fresh_store(root / "work");
  if (auto st = rental::seed_demo(db); !st) die(st.error());

  // 5,000 new rows, every tenth naming a seeded item, a few invalid ones.
  json rows = json::array();
  for (int i = 0; i < 5000; ++i) {
    json row = {{"rowNumber", i + 2},
                {"name", "导入设备 " + std::to_string(i)},
                {"serialNumber", "IMPORT-" + std::to_string(i)},
                {"group", "相机"},
                {"tags", {"热门", "含配件"}},
                {"status", i % 97 == 0 ? "坏了" : "ready"},
                {"itemId", i % 10 == 0 ? "demo-scale-item-0-1" : ""},
                {"note", "含原装电池"}};
    rows.push_back(std::move(row));
  }
  const json import_payload = {{"accountId", "demo-rental-camera"}, {"rows", rows}};
  std::vector<double> preview_times;
  for (int r = 0; r < kRuns; ++r) {
    preview_times.push_back(time_ms([&] {
      auto res = in_transaction(db, "rental_devices_import_preview", import_payload, false);
      if (!res) die(res.error());
      // The preview comes back as JSON text; read it as a user's page would.
      auto preview = raw_json::to_value(*res);
      if (!preview) die(preview.error());
      if ((*preview)["total"] != 5000) die("preview counted the wrong rows");
    }));
  }

  // 50 ready devices without an overdue schedule; the new booking lies far
  // ahead of every seeded one, so each device is checked against all of its
  // schedules and none conflicts.
  json ids = json::array();
  for (int n = 0, found = 0; found < 50; ++n) {
    if (n % 20 >= 18 || n % 10 == 4) continue;  // not ready, or overdue (blocks every day)
    char id[64];
    std::snprintf(id, sizeof id, "demo-scale-device-0-%04d", n);
    ids.push_back(id);
    ++found;
  }
  json save = {{"accountId", "demo-rental-camera"}, {"orderId", "DEMO-R-0-0000-2"}, {"deviceIds", ids},
               {"shipOutDate", "2099-01-01"},      {"rentalStartDate", "2099-01-02"},
               {"rentalEndDate", "2099-01-05"},    {"returnToWarehouseDate", "2099-01-06"},
               {"status", "reserved"},             {"version", 1}};
  std::vector<double> save_times;
  for (int r = 0; r < kRuns; ++r) {
    save_times.push_back(time_ms([&] {
      auto res = in_transaction(db, "rental_save", save, false);
      if (!res) die(res.error());
    }));
  }

  std::printf("demo seed of a fresh workspace (8,467 records): median %.1f ms over %d runs\n", median(seed_times),
              kRuns);
  std::printf("import preview of 5,000 rows:                  median %.1f ms over %d runs\n",
              median(preview_times), kRuns);
  std::printf("rental_save with 50 devices, 3,600 schedules:   median %.1f ms over %d runs\n", median(save_times),
              kRuns);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
