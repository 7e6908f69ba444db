#include <filesystem>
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
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    err << (seed ? "数据库不存在" : "本机数据库不存在") << '\n';
    return 1;
  }
  auto db = open_store(path.string());
  if (!db) {
    err << db.error() << '\n';
    return 1;
  }
  if (seed) {
    if (auto upgraded = rental::upgrade_demo_workspace(*db); !upgraded) {
      err << upgraded.error() << '\n';
      return 1;
    }
    out << "演示空间已升级\n";
    return 0;
  }
  set_after_switch(&rental::seed_demo);
  if (auto bound = product_auth::bind_workspace_to_session(*db); !bound) {
    err << bound.error() << '\n';
    return 1;
  }
  return cloud::backup_once(std::move(*db), settings, out, err);
}

}  // namespace tandrel
