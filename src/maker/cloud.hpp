// The cloud sync status shared by the sync loop, the dispatcher and the pages,
// and the sync cycle: one sync run, then one batch of usage events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "core/action.hpp"
#include "core/app.hpp"
#include "core/service.hpp"
#include "maker/sync_run.hpp"

namespace tandrel::cloud {

struct CloudBackupStatus {
  bool configured = false;
  bool running = false;
  std::optional<std::int64_t> last_success_at;  // once a cycle has succeeded
  std::string error;                            // empty when none
  std::optional<json> report;                   // the last sync report, once a cycle has succeeded
};

// {configured, running, error} plus lastSuccessAt and report once present.
json status_json(const CloudBackupStatus& status);

// The status behind a mutex, and a one-permit run guard that keeps sync cycles
// from overlapping (taken without waiting, never waited for).
class Backup {
 public:
  Backup() = default;
  CloudBackupStatus status() const;
  void set_status(CloudBackupStatus status);
  template <class F>
  CloudBackupStatus update(F&& fn) {
    std::lock_guard g(mutex_);
    fn(status_);
    return status_;
  }

  // true when the caller now holds the run guard.
  bool try_begin_run() { return !run_guard_.exchange(true); }
  void end_run() { run_guard_.store(false); }
  bool run_held() const { return run_guard_.load(); }

  // How the cycles' pushes go out (tests compare one push at a time).
  PushOptions push_options() const {
    std::lock_guard g(mutex_);
    return push_options_;
  }
  void set_push_options(PushOptions options) {
    std::lock_guard g(mutex_);
    push_options_ = options;
  }

 private:
  mutable std::mutex mutex_;
  PushOptions push_options_;
  CloudBackupStatus status_;
  std::atomic<bool> run_guard_{false};
};

// A new Backup: not configured, not running, no error, guard free.
std::shared_ptr<Backup> initial_cloud_status();
// A copy of the current status as JSON.
json cloud_status_json(const Backup& backup);

// One cycle: "正在同步" while another runs; {skipped: true} without a session;
// otherwise the sync run's report or failure text, after one batch of events.
Task<ActionResult> sync_cycle(Backup& backup, service::State& state, Runtime& rt, std::string base_url);

// Tells every window the status after a cycle, and "workspace-changed" with
// source "cloud" when the cycle changed local records.
Task<void> notify_cycle(App& app, const ActionResult& result);

// A cycle on the registered state, then its events.
Task<void> sync_and_notify(App& app);
// One background cycle, not awaited.
void spawn_sync_once(App& app);
// A cycle at once, then one every sync interval, for the life of the process.
void spawn_cloud_loop(App& app);

// The body of --cloud-backup-once on a store already bound to its session:
// one cycle, its result as one JSON line on `out`, exit status 0; a failure
// on `err`, exit status 1.
int backup_once(Db db, const Settings& settings, std::ostream& out, std::ostream& err);

}  // namespace tandrel::cloud
