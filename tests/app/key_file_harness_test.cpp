// An unusable protection key file at start, end to end: the harness's real
// start-up and dispatcher, and the real tandrel-backend approving sign-ins.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "support/backend_process.hpp"
#include "support/harness.hpp"
#include "support/key_files.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using tandrel::testing::Harness;
using tandrel::testing::ScopedEnv;
using tandrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kShop = "live-2200";

// The start-up notices the harness wrote: right after its first line, so they
// are all in once any call has its reply.
std::vector<std::string> notices(Harness& h) {
  (void)h.call("app_auth_status", json::object());
  std::vector<std::string> texts;
  for (const auto& line : h.lines())
    if (line.contains("notice")) texts.push_back(line["notice"].get<std::string>());
  return texts;
}

// Signs the app account in as the page does: start, then poll until approved.
json sign_in(Harness& h) {
  auto started = h.call("app_auth_start", json::object());
  if (!started.ok) return started.line;
  for (int i = 0; i < 240; ++i) {
    auto polled = h.call("app_auth_poll", {{"callback", false}});
    if (!polled.ok || polled.value["connected"] == true) return polled.line;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return json{{"error", "never approved"}};
}

TEST(KeyFileHarness, UnusableKeyIsSetAsideAtStartTheUserIsToldOnceAndSignInWorks) {
  tandrel::testing::BackendProcess backend({"--auto-approve", "local-user"});
  for (const auto& broken : tandrel::testing::broken_keys()) {
    SCOPED_TRACE(broken.name);
    if (!broken.fails_for_root && ::geteuid() == 0) continue;
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", home / "config");  // the harness inherits it
    const fs::path keys = fs::path(home / "config") / "local.pellow.assistant";
    const std::string data = home / "data";
    fs::create_directories(data);
    {
      // A shop saved under the key that then broke.
      auto db = open_store(data + "/assistant.sqlite3");
      ASSERT_TRUE(db);
      ASSERT_TRUE(put_record(*db, "accounts", kShop, kShop,
                             {{"id", kShop}, {"accountId", kShop}, {"mode", "live"}, {"name", "店"}}));
      ASSERT_TRUE(store_credentials(*db, kShop, {{"_m_h5_tk", "tok_1"}, {"cookie2", "jar1"}, {"unb", "2200"}}));
    }
    tandrel::testing::mark_demo_written(data + "/assistant.sqlite3");
    fs::remove(keys / tandrel::testing::kKeyFile);
    broken.make(keys / tandrel::testing::kKeyFile);
    const std::string before = tandrel::testing::describe(keys / tandrel::testing::kKeyFile);

    Harness::Options options;
    options.data_dir = data;
    options.settings = {{"backendBaseUrl", backend.base_url()}};
    {
      Harness h(options);
      ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
      auto aside = tandrel::testing::expect_set_aside(keys, before);
      ASSERT_TRUE(aside);

      auto told = notices(h);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(aside->string()), std::string::npos) << told[0];
      EXPECT_NE(told[0].find("已保存的店铺登录已失效"), std::string::npos) << told[0];

      auto signed_in = sign_in(h);
      ASSERT_EQ(signed_in["value"]["connected"], true) << signed_in;
      auto shop = h.call("sync_profile", {{"accountId", kShop}});
      EXPECT_EQ(shop.error, "本地登录凭据格式异常，请重新登录") << shop;
      EXPECT_EQ(h.stop(), 0);
    }
    // The next start has nothing to tell and keeps the session saved under the new key.
    Harness h(options);
    ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
    EXPECT_EQ(notices(h), std::vector<std::string>{});
    auto status = h.call("app_auth_status", json::object());
    EXPECT_EQ(status.value["connected"], true) << status;
    tandrel::testing::expect_set_aside(keys, before);
  }
}

// A key that serves, reached through a link or for now unreadable, is never
// set aside: the link is followed; a permission error is told to the user, the
// file left where it is, and once it is readable again the shop logins it
// protects are there.
TEST(KeyFileHarness, AKeyThroughALinkOrUnreadableForNowIsKeptWithTheShopLogins) {
  enum class Way { kLink, kUnreadable };
  for (Way way : {Way::kLink, Way::kUnreadable}) {
    SCOPED_TRACE(way == Way::kLink ? "a link to the key" : "unreadable for now");
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", home / "config");  // the harness inherits it
    const fs::path keys = fs::path(home / "config") / "local.pellow.assistant";
    const fs::path key = keys / tandrel::testing::kKeyFile;
    const std::string data = home / "data";
    fs::create_directories(data);
    const AccountCookies cookies = {{"_m_h5_tk", "tok_1"}, {"cookie2", "jar1"}, {"unb", "2200"}};
    {
      auto db = open_store(data + "/assistant.sqlite3");
      ASSERT_TRUE(db);
      ASSERT_TRUE(store_credentials(*db, kShop, cookies));
    }
    tandrel::testing::mark_demo_written(data + "/assistant.sqlite3");

    Harness::Options options;
    options.data_dir = data;
    if (way == Way::kLink) {
      fs::rename(key, keys / "real.key");
      fs::create_symlink("real.key", key);
    } else {
      fs::permissions(key, fs::perms::none);
      // Root reads any file: the harness runs without that power.
      if (::geteuid() == 0) {
        auto setpriv = tandrel::gui::find_program("setpriv");
        if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
        options.launcher = {*setpriv, "--inh-caps=-dac_override,-dac_read_search",
                            "--bounding-set=-dac_override,-dac_read_search", "--"};
      }
    }
    const std::string before = tandrel::testing::describe(key);
    {
      Harness h(options);
      ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
      auto told = notices(h);
      if (way == Way::kLink) {
        EXPECT_EQ(told, std::vector<std::string>{});
      } else {
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].find("没有读取本机数据保护密钥的权限"), 0u) << told[0];
        EXPECT_NE(told[0].find(key.string()), std::string::npos) << told[0];
        EXPECT_NE(told[0].find("读取权限"), std::string::npos) << told[0];
      }
      EXPECT_EQ(h.stop(), 0);
    }
    EXPECT_EQ(tandrel::testing::describe(key), before);
    for (const auto& e : fs::directory_iterator(keys))
      EXPECT_EQ(e.path().filename().string().find(".unusable-"), std::string::npos) << e.path();

    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    auto db = open_store(data + "/assistant.sqlite3");
    ASSERT_TRUE(db);
    auto loaded = load_credentials(*db, kShop);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, cookies);
  }
}

// A key that can never serve but cannot be repaired either: the notice names
// the step that stopped, its cause and its own remedy, never the read
// permission that was not the trouble. The key stays as it was found, or,
// once moved aside, is named where it now is.
TEST(KeyFileHarness, AFailedRepairIsToldWithItsOwnCause) {
  enum class Way { kLockTakenByAFolder, kFolderNotWritable, kNoRoomForANewKey };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"the lock file's name taken by a folder", Way::kLockTakenByAFolder},
      {"a key folder that cannot be written", Way::kFolderNotWritable},
      {"no room for a new key", Way::kNoRoomForANewKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv config("XDG_CONFIG_HOME", home / "config");  // the harness inherits it
    const fs::path keys = fs::path(home / "config") / "local.pellow.assistant";
    const fs::path key = keys / tandrel::testing::kKeyFile;
    const std::string data = home / "data";
    fs::create_directories(data);
    {
      auto db = open_store(data + "/assistant.sqlite3");
      ASSERT_TRUE(db);
    }
    tandrel::testing::mark_demo_written(data + "/assistant.sqlite3");
    fs::create_directories(keys);
    fs::remove(key);
    std::ofstream(key, std::ios::binary).flush();  // empty: never a key
    const std::string lock = key.string() + ".lock";

    Harness::Options options;
    options.data_dir = data;
    std::vector<std::string> expected;
    switch (c.way) {
      case Way::kLockTakenByAFolder:
        fs::create_directory(lock);
        expected = {"本机的数据保护密钥无法使用，修复它时无法锁定 " + lock + "（该位置已被文件夹或链接占用）。",
                    "密钥已原样保留", "请移走占用该位置的文件夹或链接后重新打开 Tandrel。"};
        break;
      case Way::kFolderNotWritable:
        std::ofstream(lock).flush();
        fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_exec);
        if (::geteuid() == 0) {
          auto setpriv = tandrel::gui::find_program("setpriv");
          if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
          options.launcher = {*setpriv, "--inh-caps=-dac_override,-dac_read_search",
                              "--bounding-set=-dac_override,-dac_read_search", "--"};
        }
        expected = {"本机的数据保护密钥无法使用，且无法将它另存（" + key.string() + "：没有写入权限）。",
                    "密钥已原样保留", "请恢复该文件夹的写入权限后重新打开 Tandrel。"};
        break;
      case Way::kNoRoomForANewKey: {
        auto prlimit = tandrel::gui::find_program("prlimit");
        if (!prlimit) GTEST_SKIP() << "prlimit (util-linux) is not installed";
        // Started as a user's shell starts it, the signal a write past the
        // limit raises at its default (ending the process): the harness
        // itself must ignore it, so that the write fails with EFBIG.
        ::signal(SIGXFSZ, SIG_DFL);
        options.launcher = {*prlimit, "--fsize=0:unlimited", "--"};
        expected = {"但无法生成新密钥（" + key.string() + "：超出了系统允许的文件大小）。",
                    "请解除本机对文件大小的限制后重新打开 Tandrel。"};
        break;
      }
    }
    const std::string before = tandrel::testing::describe(key);
    std::vector<std::string> told;
    {
      Harness h(options);
      ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
      told = notices(h);
      h.stop();
    }
    fs::permissions(keys, fs::perms::owner_all);
    ASSERT_EQ(told.size(), 1u);
    for (const auto& part : expected) EXPECT_NE(told[0].find(part), std::string::npos) << part << "\n" << told[0];
    EXPECT_EQ(told[0].find("读取权限"), std::string::npos) << told[0];
    if (c.way == Way::kNoRoomForANewKey) {
      // Moved aside before the new key failed: the notice says where it is.
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(keys))
        if (e.path().filename().string().find(".unusable-") != std::string::npos) aside.push_back(e.path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_NE(told[0].find("已另存为 " + aside[0].string() + "，"), std::string::npos) << told[0];
      EXPECT_EQ(tandrel::testing::describe(aside[0]), before);
    } else {
      EXPECT_EQ(tandrel::testing::describe(key), before);
    }
  }
}

}  // namespace
