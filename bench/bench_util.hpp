// Helpers every benchmark program shares.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/processes.hpp"

namespace tandrel::bench {

// Ends the program with a line that names it: a benchmark that cannot set up
// its fixture has nothing to measure.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The middle one of several timings.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The web processes' memory map: how many areas it holds and the ms its smaps
// takes to read. The engine reads that whole file on the page's thread at its
// memory check every 30 s, a frame that lasts about as long; its allocator
// splits the map at every page it gives back or takes again.
struct MapSize {
  std::size_t areas = 0;
  double read_ms = 0;
};

inline MapSize web_map_now() {
  MapSize sum;
  for (pid_t pid : tandrel::testing::web_processes()) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string smaps = tandrel::testing::proc_text("/proc/" + std::to_string(pid) + "/smaps");
    sum.read_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // One "VmFlags:" line closes each area.
    for (std::size_t at = 0; (at = smaps.find("\nVmFlags:", at)) != std::string::npos; ++at) ++sum.areas;
  }
  return sum;
}

}  // namespace tandrel::bench
