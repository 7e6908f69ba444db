#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "startup.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, OnlyTheExactFirstArgumentIsASwitch) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    StartMode mode;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {{}, StartMode::kDesktop, std::nullopt},
      {{"tandrel"}, StartMode::kDesktop, std::nullopt},
      {{"tandrel", "--SEED-DEMO-ONCE", "d"}, StartMode::kDesktop, std::nullopt},
      {{"tandrel", "--seed-demo-once=d"}, StartMode::kDesktop, std::nullopt},
      {{"tandrel", "--seed-demo", "d"}, StartMode::kDesktop, std::nullopt},
      {{"tandrel", " --seed-demo-once", "d"}, StartMode::kDesktop, std::nullopt},
      {{"tandrel", "d", "--seed-demo-once"}, StartMode::kDesktop, std::nullopt},
      {{"tandrel", "--other", "--cloud-backup-once", "d"}, StartMode::kDesktop, std::nullopt},
      {{"tandrel", "--seed-demo-once"}, StartMode::kSeedDemo, std::nullopt},
      {{"tandrel", "--seed-demo-once", "d", "extra"}, StartMode::kSeedDemo, "d"},
      {{"tandrel", "--seed-demo-once", ""}, StartMode::kSeedDemo, ""},
      {{"tandrel", "--cloud-backup-once"}, StartMode::kCloudBackup, std::nullopt},
      {{"tandrel", "--cloud-backup-once", "/data", "x", "y"}, StartMode::kCloudBackup, "/data"},
  };
  for (const auto& c : cases) {
    auto cmd = parse_command_line(c.args);
    std::string shown = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(cmd.mode, c.mode) << shown;
    EXPECT_EQ(cmd.dir, c.dir) << shown;
  }
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tandrel-switch-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int run(StartMode mode, std::optional<std::string> dir) {
    out_.str("");
    err_.str("");
    return run_switch(CommandLine{mode, std::move(dir)}, out_, err_);
  }
  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(SwitchTest, MissingFolderOrDatabaseFailsWithoutCreatingOne) {
  struct Case {
    StartMode mode;
    std::optional<std::string> dir;
    std::string err;
  };
  const fs::path empty_folder = dir_ / "empty";
  fs::create_directories(empty_folder);
  const Case cases[] = {
      {StartMode::kSeedDemo, std::nullopt, "请指定本机数据目录\n"},
      {StartMode::kCloudBackup, std::nullopt, "请指定本机数据目录\n"},
      {StartMode::kSeedDemo, empty_folder.string(), "数据库不存在\n"},
      {StartMode::kCloudBackup, empty_folder.string(), "本机数据库不存在\n"},
      {StartMode::kSeedDemo, (dir_ / "no" / "such").string(), "数据库不存在\n"},
      {StartMode::kCloudBackup, (dir_ / "no" / "such").string(), "本机数据库不存在\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.mode, c.dir), 1);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(fs::is_empty(empty_folder));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(SwitchTest, RelativeAndEmptyFoldersAreResolvedFromTheWorkingFolder) {
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  // "file:" would make the store read a URI; a relative folder must stay a path.
  fs::create_directories(dir_ / "file:x");
  int seed = run(StartMode::kSeedDemo, "file:x");
  std::string seed_err = err_.str();
  int backup = run(StartMode::kCloudBackup, "");
  std::string backup_err = err_.str();
  fs::current_path(cwd);
  EXPECT_EQ(seed, 1);
  EXPECT_EQ(seed_err, "数据库不存在\n");
  EXPECT_EQ(backup, 1);
  EXPECT_EQ(backup_err, "本机数据库不存在\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "file:x"));
  EXPECT_FALSE(fs::exists(dir_ / "assistant.sqlite3"));
}

TEST_F(SwitchTest, StoreThatCannotOpenAnswersItsText) {
  fs::create_directories(dir_ / "assistant.sqlite3");  // a folder where the file should be
  EXPECT_EQ(run(StartMode::kSeedDemo, dir_.string()), 1);
  EXPECT_EQ(err_.str(), "unable to open database file\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SwitchTest, AnExistingStoreReachesTheSwitchBody) {
  {
    auto db = open_store((dir_ / "assistant.sqlite3").string());
    ASSERT_TRUE(db) << db.error();
  }
  // The bodies are not available in this build; each says so and fails.
  EXPECT_EQ(run(StartMode::kSeedDemo, dir_.string()), 1);
  EXPECT_EQ(err_.str(), "演示空间升级尚未实现\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(run(StartMode::kCloudBackup, dir_.string()), 1);
  EXPECT_EQ(err_.str(), "云端同步尚未实现\n");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace tandrel
