// One machine's data folder signed in to the real backend: a session issued by
// the backend itself, the program's settings pointing at it, and a sync cycle
// run the way the page runs one.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "support/backend_session.hpp"
#include "support/dispatch_env.hpp"
#include "support/hung_wait.hpp"

namespace tandrel::testing {

// One cycle through the action `cloud_backup`, once any cycle still running
// (a background one after an earlier action) has ended.
inline ActionResult cloud_cycle(DispatchEnv& env) {
  const auto until = std::chrono::steady_clock::now() + kHungWait;
  while (true) {
    ActionResult r = env.call("cloud_backup");
    if (r || r.error() != "正在同步" || std::chrono::steady_clock::now() > until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until no cycle holds the run guard (background cycles included).
inline bool cycles_settled(DispatchEnv& env, std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
  auto& backup = env.app().state<cloud::Backup>();
  const auto until = std::chrono::steady_clock::now() + kHungWait;
  auto free_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (backup.run_held()) free_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - free_since >= quiet) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tandrel::testing
