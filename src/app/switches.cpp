#include <filesystem>
#include <sstream>
#include <system_error>

#include "maker/cloud.hpp"
#include "maker/product_auth.hpp"
#include "app/startup.hpp"
#include "core/workspace.hpp"
#include "rental/demo.hpp"

namespace tandrel {

namespace {
constexpr std::string_view kSeedSwitch = "--seed-demo-once";
constexpr std::string_view kBackupSwitch = "--cloud-backup-once";
// The store is left exactly as found; the next desktop start sets it aside.
constexpr std::string_view kDamagedStoreUntouched =
    "本地数据文件已损坏，本次未做任何改动。下次启动 Tandrel 时会将它原样另存，并新建数据文件";
constexpr std::string_view kDamagedStoreMet =
    "本地数据文件已损坏，维护任务已停止，不再写入。下次启动 Tandrel 时会将它原样另存，并新建数据文件";
// The store was marked damaged while the task ran (by the task itself, or by
// another Tandrel) and the task went on to its end: what it wrote before the
// mark stays, nothing after it was written.
constexpr std::string_view kDamagedStoreMarkedMeanwhile =
    "维护任务运行期间，本地数据文件被发现已损坏，此后本任务未再写入。下次启动 Tandrel 时会将它原样另存，并新建数据文件";

// The run body on an opened store: its output, error text and exit status.
struct SwitchRun {
  std::string out, err;
  int status = 0;
};

SwitchRun run_body(bool seed, Db db, const Settings& settings) {
  SwitchRun run;
  if (seed) {
    if (auto upgraded = rental::upgrade_demo_workspace(db); !upgraded) {
      run.err = upgraded.error() + "\n";
      run.status = 1;
      return run;
    }
    run.out = "演示空间已升级\n";
    return run;
  }
  set_after_switch(&rental::seed_demo);
  if (auto bound = product_auth::bind_workspace_to_session(db); !bound) {
    run.err = bound.error() + "\n";
    run.status = 1;
    return run;
  }
  std::ostringstream out, err;
  run.status = cloud::backup_once(std::move(db), settings, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}
}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cmd;
  if (args.size() < 2) return cmd;
  if (args[1] == kSeedSwitch)
    cmd.mode = StartMode::kSeedDemo;
  else if (args[1] == kBackupSwitch)
    cmd.mode = StartMode::kCloudBackup;
  else
    return cmd;
  if (args.size() >= 3) cmd.dir = args[2];
  return cmd;
}

int run_switch(const CommandLine& cmd, std::ostream& out, std::ostream& err, const Settings& settings) {
  if (cmd.mode == StartMode::kDesktop) {
    err << "没有需要执行的维护任务\n";
    return 1;
  }
  const bool seed = cmd.mode == StartMode::kSeedDemo;
  if (!cmd.dir) {
    err << "请指定本机数据目录\n";
    return 1;
  }
  std::filesystem::path path = cmd.dir->empty() ? std::filesystem::path(kDbFileName)
                                                : std::filesystem::path(*cmd.dir) / kDbFileName;
  // The store accepts URI names; a relative folder such as "file:x" must stay a plain path.
  if (path.is_relative()) path = std::filesystem::path(".") / path;
  // Before anything opens it: even an open and a close write to a store.
  // A cut-short set-aside leaves the mark with the store gone: the same holds.
  if (store_damage_marked(path.string())) {
    err << kDamagedStoreUntouched << '\n';
    return 1;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    err << (seed ? "数据库不存在" : "本机数据库不存在") << '\n';
    return 1;
  }
  auto db = open_store(path.string());
  // The open itself may meet the damage: it ends the task as a step would.
  SwitchRun run = db ? run_body(seed, std::move(*db), settings) : SwitchRun{"", db.error() + "\n", 1};
  out << run.out;
  if (!store_damage_marked(path.string())) {
    err << run.err;
    return run.status;
  }
  // From the mark on, the store took no write from the task. A task that the
  // damage stopped (its failure is the damage) hears what happens to the
  // store next rather than the step that met it; a task that went on to its
  // own end keeps its own result, and hears of the mark beside it.
  const std::string damage_line = std::string(store_fault_text(StoreFault::kDamaged)) + "\n";
  if (run.status != 0 && run.err == damage_line) {
    err << kDamagedStoreMet << '\n';
    return 1;
  }
  err << run.err << kDamagedStoreMarkedMeanwhile << '\n';
  return run.status;
}

}  // namespace tandrel
