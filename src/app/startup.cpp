// The start-up hook: runs once on the main thread after the main window
// exists; every request finds the five shared objects registered.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "maker/cloud.hpp"
#include "market/login.hpp"
#include "market/normalize.hpp"
#include "maker/product_auth.hpp"
#include "core/service.hpp"
#include "app/startup.hpp"
#include "core/workspace.hpp"
#include "app/windows.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "rental/demo.hpp"

namespace tandrel {

namespace {

// A system error in the user's words, and what the user can do about it.
struct Cause {
  std::string text;
  std::string advice;
};
Cause cause_of(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return {"磁盘空间不足", "请清理磁盘空间后重新打开 Tandrel。"};
    case EFBIG:
      return {"超出了系统允许的文件大小", "请解除本机对文件大小的限制后重新打开 Tandrel。"};
    case EACCES:
    case EPERM:
      return {"没有写入权限", "请恢复该文件夹的写入权限后重新打开 Tandrel。"};
    case EROFS:
      return {"所在磁盘只读", "请让该文件夹所在的磁盘可以写入后重新打开 Tandrel。"};
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
    case EEXIST:
      return {"该位置已被文件夹或链接占用", "请移走占用该位置的文件夹或链接后重新打开 Tandrel。"};
    default:
      return {"系统错误 " + std::to_string(error), "请稍后重新打开 Tandrel 再试。"};
  }
}

// What the user hears when the key could not be repaired: the step that
// stopped, its cause, and what to do; each cause has its own remedy.
std::string key_repair_notice(const crypto::KeyRepairFault& fault, const std::string& error) {
  using Step = crypto::KeyRepairFault::Step;
  if (fault.step == Step::kRead)
    return error +
           "。密钥已原样保留，已保存的店铺登录暂时无法使用；请恢复该文件的读取权限后重新打开 "
           "Tandrel，店铺登录即可继续使用。";
  const Cause cause = cause_of(fault.error);
  const std::string lost = "已保存的店铺登录无法使用，新的店铺登录暂时无法保存。";
  switch (fault.step) {
    case Step::kLock:
      return "本机的数据保护密钥无法使用，修复它时无法锁定 " + fault.path + "（" + cause.text +
             "）。密钥已原样保留，" + lost + cause.advice;
    case Step::kSetAside:
      return "本机的数据保护密钥无法使用，且无法将它另存（" + fault.path + "：" + cause.text + "）。密钥已原样保留，" +
             lost + cause.advice;
    default:
      return "本机的数据保护密钥无法使用，已另存为 " + fault.aside + "，但无法生成新密钥（" + fault.path + "：" +
             cause.text + "）。" + lost + cause.advice;
  }
}

// A key file that can never serve is replaced before anything reads it, so
// the first sign-in can save its session; what it protected is lost, and the
// user hears so once. A key that cannot be read for now (its permissions,
// say) is left where it is, start-up goes on, and the user hears how to get
// the shop logins back. A repair that fails tells its own cause.
void repair_key_file(StartNotices& notices) {
  crypto::KeyRepairFault fault;
  auto replaced = crypto::DataProtection::user_default().replace_unusable_key(&fault);
  if (!replaced) {
    log_error("数据保护密钥无法修复：" + replaced.error() + "（" + fault.path + "，errno " +
              std::to_string(fault.error) + "）");
    notices.texts.push_back(key_repair_notice(fault, replaced.error()));
    return;
  }
  if (!*replaced) return;
  log_error("无法使用的数据保护密钥已另存为 " + **replaced);
  notices.texts.push_back("本机的数据保护密钥无法使用，已另存为 " + **replaced +
                          " 并生成新密钥。已保存的店铺登录已失效，请在账号管理中重新登录各店铺；"
                          "Tandrel 账号如已退出，也请重新登录。");
}

// The folder's problem in the user's words; the system's own text goes to the log.
std::string folder_failure(const std::filesystem::path& folder, const std::error_code& ec) {
  log_error("data folder " + folder.string() + ": " + ec.message());
  std::string cause;
  switch (ec.value()) {
    case ENOSPC:
    case EDQUOT:
      cause = "磁盘空间不足";
      break;
    case EROFS:
    case EACCES:
    case EPERM:
      cause = "没有写入权限";
      break;
    case ENOTDIR:
    case EEXIST:
      cause = "路径上已有同名文件";
      break;
    default:
      cause = "系统错误 " + std::to_string(ec.value());
  }
  return "无法创建数据文件夹 " + folder.string() + "（" + cause + "）";
}

// Made when missing. Our data folder holds shop sessions: keep it to the user.
// The web views' storage may have made it already, so an existing folder is
// made private too; one the program cannot change is used as it is.
Status prepare_data_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool made = fs::create_directories(folder, ec);
  if (ec) return fail(folder_failure(folder, ec));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec && made) return fail(folder_failure(folder, ec));
  if (ec) log_error("data folder " + folder.string() + " left as it is: " + ec.message());
  return {};
}

std::string damaged_notice(const std::string& kept) {
  return "本地数据文件已损坏，已原样保留为 " + kept +
         "，并已新建数据文件。登录 Tandrel 账号后，已同步到云端的记录会在下次云端同步时恢复。";
}

// The start steps on the open store: binding, demo seed, payload repair. A
// store that cannot take writes (read-only, or a full disk) still starts: the
// steps that need a write wait for a later start.
Status prepare_workspace(App& app, OpenedStore& store) {
  Db& db = store.db;
  auto step = [&store](Status st, const char* what) -> Status {
    if (st) return st;
    const bool cannot_write = store.mode != StoreMode::kWritable ||
                              st.error() == store_fault_text(StoreFault::kDiskFull) ||
                              st.error() == store_fault_text(StoreFault::kFileSizeLimit);
    if (!cannot_write) return st;
    log_error(std::string("start-up step skipped (") + what + "): " + st.error());
    return {};
  };
  // A workspace that a switch brings in is seeded like the one at start.
  set_after_switch(&rental::seed_demo);
  if (auto st = step(product_auth::bind_workspace_to_session(db), "binding"); !st) return st;
  if (auto st = step(rental::seed_demo(db), "demo seed"); !st) return st;
  // The normaliser's CDN list comes from the settings before anything is normalised.
  set_image_cdn_domains(app.settings().image_cdn_domains);
  return step(repair_payload_images(db), "payload repair");
}

// Opens the store as it is found and runs the start steps on it. A store that
// SQLite found damaged (now, or while an earlier run read it) is set aside
// unchanged and a new one made in its place, once.
Result<OpenedStore> open_start_store(App& app, const std::string& path, StartNotices& notices) {
  for (int attempt = 0;; ++attempt) {
    if (store_damage_marked(path)) {
      auto kept = set_damaged_store_aside(path);
      if (!kept) return kept.failure();
      if (*kept) {
        log_error("damaged store set aside as " + **kept);
        notices.texts.push_back(damaged_notice(**kept));
      } else {
        log_error("the damaged store " + path + " was gone; its mark is cleared");
      }
    }
    auto opened = open_store_as_found(path);
    Status ready = opened ? prepare_workspace(app, *opened) : Status(opened.failure());
    if (attempt == 0 && store_damage_marked(path)) continue;
    if (!ready) return ready.failure();
    return opened;
  }
}

}  // namespace

Status setup_app(App& app) {
  auto notices = std::make_shared<StartNotices>();
  repair_key_file(*notices);

  auto dir = app.shell().data_dir();
  if (!dir) return dir.failure();

  std::filesystem::path folder(*dir);
  if (auto made = prepare_data_folder(folder); !made) return made;

  auto store = open_start_store(app, (folder / kDbFileName).string(), *notices);
  if (!store) return store.failure();

  const Settings& settings = app.settings();
  HttpOptions options;
  options.timeout_ms = settings.http_timeout_ms;
  options.user_agent = std::string(kUserAgent);
  options.ca_file = settings.ca_file;
  options.resolve = settings.resolve;
  auto http = HttpClient::create(std::move(options));
  if (!http) return http.failure();

  app.manage(cloud::initial_cloud_status());
  app.manage(std::make_shared<product_auth::Auth>());
  app.manage(std::make_shared<login::Monitor>());
  app.manage(std::make_shared<windows::Windows>());
  app.manage(std::make_shared<service::State>(std::move(*http), std::move(store->db)));
  app.manage(std::move(notices));

  // Last, so the loop's first cycle finds every shared object registered.
  cloud::spawn_cloud_loop(app);
  return {};
}

}  // namespace tandrel
