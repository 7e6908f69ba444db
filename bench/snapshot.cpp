// Times the workspace snapshot on a generated workspace of about 8,400 records
// (about 3 MB of JSON): the text-assembling path against parsing every body
// and dumping the whole value, with the bare row reads as the floor.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "core/raw_json.hpp"
#include "desk/snapshot.hpp"
#include "core/store.hpp"
#include "workspace_fixture.hpp"
#include "bench_util.hpp"

using namespace tandrel;

namespace {

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

using bench::die;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::string dir = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) die("mkdtemp failed");
  auto opened = open_store(dir + "/assistant.sqlite3");
  if (!opened) die(opened.error());
  Db db = std::move(*opened);

  auto seeded = bench::seed_busy_workspace(db);
  if (!seeded) die(seeded.error());
  const int records = *seeded;

  // Both paths must give the same text before their times mean anything.
  auto text = desk::snapshot_text(db);
  auto value = desk::snapshot_value(db);
  if (!text || !value) die("snapshot failed");
  if (*text != jsonutil::canonical(*value)) die("the two paths disagree");

  double floor_ms = median_ms(runs, [&] {
    for (auto kind : desk::kSnapshotKinds) {
      auto rows = list_record_texts(db, kind);
      if (!rows) die(rows.error());
    }
  });
  double fast_ms = median_ms(runs, [&] {
    auto reply = desk::snapshot_reply(db);
    if (!reply) die(reply.error());
    raw_json::set_member(*reply, "cloudBackup", json{{"running", false}});
    std::string out = raw_json::to_text(*reply);
    if (out.size() < 2) die("empty reply");
  });
  double naive_ms = median_ms(runs, [&] {
    auto v = desk::snapshot_value(db);
    if (!v) die(v.error());
    (*v)["cloudBackup"] = json{{"running", false}};
    std::string out = v->dump();
    if (out.size() < 2) die("empty reply");
  });
  json raw = raw_json::wrap(*text);
  double filter_raw_ms = median_ms(runs, [&] { (void)raw_json::filter_by_account(raw, "live-1001"); });
  double filter_value_ms = median_ms(runs, [&] { (void)raw_json::filter_by_account(*value, "live-1001"); });

  std::printf("workspace: %d records, %.2f MB of JSON, %d runs (median)\n", records, text->size() / 1e6, runs);
  std::printf("read rows only:              %8.2f ms\n", floor_ms);
  std::printf("snapshot, assembled text:    %8.2f ms\n", fast_ms);
  std::printf("snapshot, parse and dump:    %8.2f ms\n", naive_ms);
  std::printf("one-shop filter, text:       %8.2f ms\n", filter_raw_ms);
  std::printf("one-shop filter, value:      %8.2f ms\n", filter_value_ms);

  db = Db();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
