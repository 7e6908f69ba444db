#include "maker/cloud.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>

#include <boost/asio/steady_timer.hpp>

#include "maker/product_auth.hpp"
#include "maker/sync_run.hpp"
#include "maker/telemetry.hpp"
#include "platform/json.hpp"

namespace tandrel::cloud {

json status_json(const CloudBackupStatus& status) {
  json out = {{"configured", status.configured}, {"running", status.running}, {"error", status.error}};
  if (status.last_success_at) out["lastSuccessAt"] = *status.last_success_at;
  if (status.report) out["report"] = *status.report;
  return out;
}

CloudBackupStatus Backup::status() const {
  std::lock_guard g(mutex_);
  return status_;
}

void Backup::set_status(CloudBackupStatus status) {
  std::lock_guard g(mutex_);
  status_ = std::move(status);
}

std::shared_ptr<Backup> initial_cloud_status() { return std::make_shared<Backup>(); }

json cloud_status_json(const Backup& backup) { return status_json(backup.status()); }


namespace {

// Holds the run guard for one cycle and gives it back on every way out.
class RunPermit {
 public:
  explicit RunPermit(Backup& backup) : backup_(backup.try_begin_run() ? &backup : nullptr) {}
  ~RunPermit() {
    if (backup_) backup_->end_run();
  }
  RunPermit(const RunPermit&) = delete;
  RunPermit& operator=(const RunPermit&) = delete;
  explicit operator bool() const { return backup_ != nullptr; }

 private:
  Backup* backup_;
};

std::int64_t downloaded(const ActionResult& result) {
  if (!result || !result->is_object()) return 0;
  return jsonutil::int_member(*result, "downloaded").value_or(0);
}

// One row of the operation log for a cycle that left records out, so the
// user finds them where every other sync outcome is listed. Not tied to one
// shop: the records may belong to several, or to none on this machine.
constexpr std::string_view kSkippedAction = "云端同步";

void log_skipped(service::State& state, const ActionResult& result) {
  if (!result || !result->is_object()) return;
  auto it = result->find("skipped");
  if (it == result->end() || !it->is_array() || it->empty()) return;
  std::string detail = std::to_string(it->size()) + " 条记录未同步：";
  constexpr std::size_t kNamed = 3;
  for (std::size_t i = 0; i < it->size() && i < kNamed; ++i) {
    const json& e = (*it)[i];
    if (i > 0) detail += "；";
    detail += json_str(e, "kind") + " " + json_str(e, "accountId") + "/" + json_str(e, "id") + "（" +
              json_str(e, "error") + "）";
  }
  if (it->size() > kNamed) detail += " 等";
  auto guard = lock_db(state.store());
  if (!guard) return;
  Db& db = guard->db();
  // A record that stays out is met by every cycle: while nothing else was
  // logged since, the same row is not written again every minute.
  if (auto last = db.prepare("SELECT action,detail FROM audit ORDER BY id DESC LIMIT 1")) {
    auto row = last->step();
    if (row && *row && last->column_text(0) == kSkippedAction && last->column_text(1) == detail) return;
  }
  // The log is a courtesy: a failed write must not change the cycle's outcome.
  (void)append_audit(db, "", kSkippedAction, "failed", detail);
}

Task<void> cloud_loop(App& app) {
  auto interval = std::chrono::milliseconds(std::max<std::int64_t>(1, app.settings().sync_interval_ms));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    // A cycle that overran its deadline is followed at once by the ticks it
    // missed, each one period after the one before.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await sync_and_notify(app);
    next += interval;
  }
}

}  // namespace


Task<ActionResult> sync_cycle(Backup& backup, service::State& state, Runtime& rt, std::string base_url) {
  RunPermit permit(backup);
  if (!permit) co_return fail("正在同步");
  auto session = product_auth::current_session(state.store());
  if (!session) co_return session.failure();
  if (!*session) {
    backup.set_status(CloudBackupStatus{});
    co_return json{{"skipped", true}};
  }
  backup.update([](CloudBackupStatus& s) {
    s.configured = true;
    s.running = true;
  });
  ActionResult result = co_await cloud_sync_run(rt, base_url, state, **session, backup.push_options());
  log_skipped(state, result);
  // Its outcome belongs to the telemetry alone.
  (void)co_await telemetry::flush_operation_events(rt, base_url, state);
  backup.update([&result](CloudBackupStatus& s) {
    s.running = false;
    if (!result) {
      s.error = result.error();
      return;
    }
    s.error.clear();
    s.last_success_at = now_ms();
    s.report = *result;
  });
  co_return result;
}

Task<void> notify_cycle(App& app, const ActionResult& result) {
  Shell& shell = app.shell();
  json status = cloud_status_json(app.state<Backup>());
  const bool changed = downloaded(result) > 0;
  co_await app.main([&shell, &status, changed] {
    shell.emit_all("cloud-backup-changed", status);
    if (changed) shell.emit_all("workspace-changed", json{{"source", "cloud"}});
  });
}

Task<void> sync_and_notify(App& app) {
  // Owned here, so a cycle still in flight when the process winds down never
  // reaches freed state.
  auto backup = app.shared_state<Backup>();
  auto state = app.shared_state<service::State>();
  ActionResult result = co_await sync_cycle(*backup, *state, app.runtime(), app.settings().backend_base_url);
  co_await notify_cycle(app, result);
}

void spawn_sync_once(App& app) { app.runtime().spawn(sync_and_notify(app)); }

void spawn_cloud_loop(App& app) { app.runtime().spawn(cloud_loop(app)); }

int backup_once(Db db, const Settings& settings, std::ostream& out, std::ostream& err) {
  HttpOptions options;
  options.timeout_ms = settings.http_timeout_ms;
  options.ca_file = settings.ca_file;
  options.resolve = settings.resolve;
  auto http = HttpClient::create(std::move(options));
  if (!http) {
    err << "无法建立网络客户端\n";
    return 1;
  }
  auto state = std::make_shared<service::State>(std::move(*http), std::move(db));
  auto backup = initial_cloud_status();
  Runtime rt(2, 2);
  std::promise<ActionResult> done;
  auto finished = done.get_future();
  auto run = [](Backup& backup, service::State& state, Runtime& rt, std::string base,
                std::promise<ActionResult>& done) -> Task<void> {
    ActionResult result = fail("云端同步未完成");
    try {
      result = co_await sync_cycle(backup, state, rt, std::move(base));
    } catch (const std::exception& e) {
      result = fail(std::string("云端同步未完成：") + e.what());
    }
    done.set_value(std::move(result));
  };
  rt.spawn(run(*backup, *state, rt, settings.backend_base_url, done));
  ActionResult result = finished.get();
  rt.stop();
  if (!result) {
    err << result.error() << '\n';
    return 1;
  }
  out << jsonutil::canonical(*result) << '\n';
  return 0;
}

}  // namespace tandrel::cloud
