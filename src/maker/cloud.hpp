// The cloud sync status shared by the sync loop, the dispatcher and the pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/action.hpp"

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

 private:
  mutable std::mutex mutex_;
  CloudBackupStatus status_;
  std::atomic<bool> run_guard_{false};
};

// A new Backup: not configured, not running, no error, guard free.
std::shared_ptr<Backup> initial_cloud_status();
// A copy of the current status as JSON.
json cloud_status_json(const Backup& backup);

}  // namespace tandrel::cloud
