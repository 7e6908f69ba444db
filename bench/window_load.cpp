// Answer times when nine windows of the program (the harness) send at once:
// the main window and eight chat windows bound to live shops, 1,000 requests
// each (drafts, rule tests, reads, snapshots), with a chat sync and a cloud
// cycle running. Prints the median and the 99th percentile from a request's
// line going out to its answer coming back, per action and over all.
// Usage: bench_window_load [requests per window] [--demo]
// (--demo: the workspace also holds the demo data, a 3 MB main snapshot)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "support/window_load.hpp"

using namespace tandrel;
using tandrel::testing::WindowLoad;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int per_window = 1000;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--demo") demo = true;
    else per_window = std::atoi(argv[i]);
  }
  if (per_window <= 0) bench::die("usage: bench_window_load [requests per window] [--demo]");
  try {
    WindowLoad load(demo);
    auto& h = load.harness();
    h.clear_lines();
    const auto started = std::chrono::steady_clock::now();
    auto sent = load.send_all(per_window);
    if (h.wait_count(WindowLoad::is_reply, sent.size(), std::chrono::minutes(10)) < sent.size())
      bench::die("not every request was answered");
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

    std::map<long, std::chrono::steady_clock::time_point> answered;
    for (const auto& [line, at] : h.timed_lines())
      if (WindowLoad::is_reply(line)) answered.emplace(line["id"].get<long>(), at);
    std::map<std::string, std::vector<double>> by_action;
    std::vector<double> all;
    for (const auto& s : sent) {
      double ms = std::chrono::duration<double, std::milli>(answered.at(s.id) - s.at).count();
      by_action[s.action].push_back(ms);
      if (s.action != "sync_sessions" && s.action != "cloud_backup") all.push_back(ms);
    }
    std::printf("9 windows x %d requests (%s), a chat sync and a cloud cycle: %zu answers in %.0f ms (%.0f per second)\n",
                per_window, demo ? "demo workspace" : "eight shops", sent.size(), wall_ms, sent.size() / (wall_ms / 1000));
    for (const auto& [action, times] : by_action)
      std::printf("%-16s %6zu  median %8.2f ms  p99 %8.2f ms\n", action.c_str(), times.size(), percentile(times, 0.5),
                  percentile(times, 0.99));
    std::printf("%-16s %6zu  median %8.2f ms  p99 %8.2f ms\n", "all requests", all.size(), percentile(all, 0.5),
                percentile(all, 0.99));
  } catch (const std::exception& e) {
    bench::die(e.what());
  }
}
