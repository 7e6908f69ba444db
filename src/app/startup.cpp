// The start-up hook: runs once on the main thread after the main window
// exists; every request finds the five shared objects registered.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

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

// A key file that can never serve is replaced before anything reads it, so
// the first sign-in can save its session; what it protected is lost, and the
// user hears so once. A repair that fails leaves start-up going as before.
void repair_key_file(StartNotices& notices) {
  auto replaced = crypto::DataProtection::user_default().replace_unusable_key();
  if (!replaced) {
    log_error("数据保护密钥无法修复：" + replaced.error());
    return;
  }
  if (!*replaced) return;
  log_error("无法使用的数据保护密钥已另存为 " + **replaced);
  notices.texts.push_back("本机的数据保护密钥无法使用，已另存为 " + **replaced +
                          " 并生成新密钥。已保存的店铺登录已失效，请在账号管理中重新登录各店铺；"
                          "Tandrel 账号如已退出，也请重新登录。");
}

}  // namespace

Status setup_app(App& app) {
  auto notices = std::make_shared<StartNotices>();
  repair_key_file(*notices);

  auto dir = app.shell().data_dir();
  if (!dir) return dir.failure();

  std::filesystem::path folder(*dir);
  try {
    std::filesystem::create_directories(folder);
    // Our data folder holds shop sessions: keep it to the user. The web views'
    // storage may have made the folder already, so this runs every start.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  } catch (const std::filesystem::filesystem_error& e) {
    return fail(e.what());
  }

  auto db = open_store((folder / kDbFileName).string());
  if (!db) return db.failure();

  // A workspace that a switch brings in is seeded like the one at start.
  set_after_switch(&rental::seed_demo);
  if (auto bound = product_auth::bind_workspace_to_session(*db); !bound) return bound.failure();

  if (auto seeded = rental::seed_demo(*db); !seeded) return seeded.failure();

  // The normaliser's CDN list comes from the settings before anything is normalised.
  set_image_cdn_domains(app.settings().image_cdn_domains);
  if (auto repaired = repair_payload_images(*db); !repaired) return repaired.failure();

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
  app.manage(std::make_shared<service::State>(std::move(*http), std::move(*db)));
  app.manage(std::move(notices));

  // Last, so the loop's first cycle finds every shared object registered.
  cloud::spawn_cloud_loop(app);
  return {};
}

}  // namespace tandrel
