#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "support/backend_session.hpp"
#include "support/local_backend.hpp"
#include "support/store_files.hpp"
#include "support/temp_dir.hpp"

#include "maker/product_auth.hpp"
#include "app/startup.hpp"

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
  int run(StartMode mode, std::optional<std::string> dir) {
    out_.str("");
    err_.str("");
    return run_switch(CommandLine{mode, std::move(dir)}, out_, err_);
  }
  testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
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
  EXPECT_EQ(err_.str(), "本地数据读写失败\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SwitchTest, AnExistingStoreReachesTheSwitchBody) {
  {
    auto db = open_store((dir_ / "assistant.sqlite3").string());
    ASSERT_TRUE(db) << db.error();
  }
  EXPECT_EQ(run(StartMode::kSeedDemo, dir_.string()), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), "演示空间已升级\n");
  // Nobody is signed in: the backup has nothing to do.
  EXPECT_EQ(run(StartMode::kCloudBackup, dir_.string()), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), "{\"skipped\":true}\n");
}

TEST_F(SwitchTest, BackupSwitchBindsTheStoreBeforeItsBody) {
  const std::string file = (dir_ / "assistant.sqlite3").string();
  {
    auto db = open_store(file);
    ASSERT_TRUE(db) << db.error();
    product_auth::ProductSession lapsed{"pl_" + std::string(43, 'a'), "user-1", json::object(), now_ms() - 1000};
    ASSERT_TRUE(product_auth::save_product_session(*db, lapsed));
  }
  // The binding dropped the lapsed session, as a desktop start would, so the
  // cycle finds nobody signed in.
  EXPECT_EQ(run(StartMode::kCloudBackup, dir_.string()), 0);
  EXPECT_EQ(out_.str(), "{\"skipped\":true}\n");
  auto db = open_store(file);
  ASSERT_TRUE(db) << db.error();
  auto session = product_auth::load_product_session(*db);
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE(session->has_value());
}

// Runs the real program with `args`, standard output and error into files.
struct Outcome {
  int status = -1;
  int signal = 0;  // the signal that ended it, if one did
  std::string out, err;
};
struct Start {
  const char* binary = TANDREL_TEST_BINARY;
  // A file-size limit in bytes, set in the child only, as `ulimit -f` in a shell.
  std::optional<rlim_t> file_size_limit;
};
Outcome run_program(const fs::path& dir, const std::vector<std::string>& args, const Start& start = {}) {
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  pid_t child = ::fork();
  if (child == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    // No display: a switch run must never reach the desktop start.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // As a user's shell starts it: every signal at its default disposition.
    ::signal(SIGXFSZ, SIG_DFL);
    if (start.file_size_limit) {
      const rlimit limit{*start.file_size_limit, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(start.binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(start.binary, argv.data());
    ::_exit(127);
  }
  Outcome r;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child) {
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST_F(SwitchTest, TheProgramRunsItsSwitchesWithoutAWindow) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--seed-demo-once"}, "请指定本机数据目录\n"},
      {{"--cloud-backup-once"}, "请指定本机数据目录\n"},
      {{"--seed-demo-once", data.string(), "ignored"}, "数据库不存在\n"},
      {{"--cloud-backup-once", data.string()}, "本机数据库不存在\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run_program(logs, c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_TRUE(fs::is_empty(data));
}

// The demo records the switch wrote, and the shop the user had.
struct StoreHeld {
  bool shop = false;
  std::size_t demo_shops = 0;
};
StoreHeld store_held(const fs::path& store) {
  StoreHeld held;
  auto db = open_store(store.string());
  EXPECT_TRUE(db) << db.error();
  if (!db) return held;
  auto shops = list_records(*db, "accounts");
  EXPECT_TRUE(shops) << shops.error();
  if (!shops) return held;
  for (const auto& shop : *shops) {
    if (shop.value("id", "") == "live-1" && shop.value("name", "") == "小店") held.shop = true;
    if (shop.value("id", "").starts_with("demo-")) ++held.demo_shops;
  }
  return held;
}

// Under a file-size limit set as a user's shell sets it (the signal left at
// its default, which ends a process at its first write past the limit), the
// seeding switch answers the cause instead of being killed, and the store
// keeps what it held; once the limit is lifted the same switch seeds it.
TEST_F(SwitchTest, UnderAFileSizeLimitTheSwitchAnswersTheCauseAndKeepsTheStore) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  int n = 0;
  for (const char* binary : {TANDREL_PRODUCT_BINARY, TANDREL_TEST_BINARY}) {
    SCOPED_TRACE(binary);
    const fs::path data = dir_ / ("data-" + std::to_string(++n));
    fs::create_directories(data);
    const fs::path store = data / "assistant.sqlite3";
    {
      auto db = open_store(store.string());
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(put_record(*db, "accounts", "live-1", "live-1",
                             {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "小店"}, {"mode", "live"}}));
    }

    Outcome limited = run_program(logs, {"--seed-demo-once", data.string()}, {binary, 16384});
    EXPECT_EQ(limited.signal, 0) << "ended by signal " << limited.signal;
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(limited.err.ends_with("超出系统允许的文件大小，未能保存\n")) << limited.err;
    EXPECT_EQ(limited.out, "");
    StoreHeld held = store_held(store);
    EXPECT_TRUE(held.shop);
    EXPECT_EQ(held.demo_shops, 0u) << "a demo half written";

    Outcome lifted = run_program(logs, {"--seed-demo-once", data.string()}, {binary, std::nullopt});
    EXPECT_EQ(lifted.status, 0) << lifted.err;
    EXPECT_EQ(lifted.out, "演示空间已升级\n");
    held = store_held(store);
    EXPECT_TRUE(held.shop);
    EXPECT_GT(held.demo_shops, 0u);
  }
}

// Every file in a folder with its bytes, to compare before and after.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = testing::file_bytes(e.path());
  return files;
}

constexpr const char* kUntouched =
    "本地数据文件已损坏，本次未做任何改动。下次启动 Tandrel 时会将它原样另存，并新建数据文件\n";
constexpr const char* kMetOnTheWay =
    "本地数据文件已损坏，维护任务已停止，不再写入。下次启动 Tandrel 时会将它原样另存，并新建数据文件\n";

// A store marked damaged is refused before anything opens it: an open and a
// close alone would checkpoint its -wal into it. The store, its -wal and the
// mark stay byte for byte and nothing is added to the folder; so too when a
// set-aside was cut short after moving the store. Damage first met by the
// switch's own open stops it with the same advice.
TEST_F(SwitchTest, TheProgramsSwitchesLeaveADamagedStoreAsTheyFindIt) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  struct Case {
    const char* name;
    std::function<void(const fs::path& store)> make;
    const char* err;
  };
  const Case cases[] = {
      {"marked damaged", [](const fs::path& store) { testing::make_marked_damaged_store(store.string()); },
       kUntouched},
      {"set-aside cut after the store moved",
       [](const fs::path& store) {
         testing::make_marked_damaged_store(store.string());
         ASSERT_TRUE(set_damaged_store_aside(store.string(), [](int change) { return change == 3; }).has_error());
         ASSERT_FALSE(fs::exists(store));
       },
       kUntouched},
      {"damage met at open",
       [](const fs::path& store) {
         { ASSERT_TRUE(open_store(store.string())); }
         std::fstream out(store, std::ios::binary | std::ios::in | std::ios::out);
         out.write("this is no store of ours", 24);
       },
       kMetOnTheWay},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* flag : {"--seed-demo-once", "--cloud-backup-once"}) {
      SCOPED_TRACE(std::string(c.name) + " " + flag);
      const fs::path data = dir_ / ("data-" + std::to_string(++n));
      fs::create_directories(data);
      const fs::path store = data / "assistant.sqlite3";
      c.make(store);
      if (::testing::Test::HasFatalFailure()) return;
      const auto before = folder_bytes(data);
      Outcome r = run_program(logs, {flag, data.string()});
      EXPECT_EQ(r.status, 1);
      // SQLite's own text, when there is one, goes to the log before it.
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
      EXPECT_EQ(r.out, "");
      auto after = folder_bytes(data);
      if (std::string(c.err) == kMetOnTheWay) {
        // The switch's open met the damage and marked it for the next start.
        EXPECT_TRUE(after.contains("assistant.sqlite3.damaged"));
        after.erase("assistant.sqlite3.damaged");
      }
      EXPECT_TRUE(after == before) << "the switch changed the damaged store's files";
    }
  }
}

constexpr const char* kMarkedMeanwhile =
    "维护任务运行期间，本地数据文件被发现已损坏，此后本任务未再写入。下次启动 Tandrel 时会将它原样另存，并新建数据文件\n";

// The real backend behind a door: a request to the held path waits there,
// once it has arrived, until the test opens the door; then it is answered by
// the backend, or with 503 when the test says so.
class HeldBackend {
 public:
  explicit HeldBackend(std::string held_path) : held_path_(std::move(held_path)) {}
  std::string base_url() const { return door_.base_url(); }
  testing::LocalBackend& backend() { return backend_; }
  bool wait_arrival() {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, testing::kHungWait, [&] { return arrived_; });
  }
  void open(bool unavailable) {
    std::lock_guard g(mutex_);
    opened_ = true;
    unavailable_ = unavailable;
    cv_.notify_all();
  }

 private:
  fakes::Reply handle(const fakes::RecordedRequest& request) {
    if (request.path() == held_path_) {
      std::unique_lock g(mutex_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait(g, [&] { return opened_; });
      if (unavailable_) return fakes::Reply::json("{}", 503);
    }
    HttpRequest out;
    out.method = request.method;
    out.url = backend_.base_url() + request.target;
    out.body = request.body;
    for (const auto& [name, value] : request.headers)
      if (text::ascii_iequals(name, "Authorization") || text::ascii_iequals(name, "Content-Type"))
        out.headers.emplace_back(name, value);
    auto answer = client_.perform(out);
    if (!std::holds_alternative<HttpResponse>(answer)) return fakes::Reply::json("{}", 502);
    auto& response = std::get<HttpResponse>(answer);
    fakes::Reply r = fakes::Reply::json(response.body, static_cast<int>(response.status));
    return r;
  }

  std::string held_path_;
  testing::LocalBackend backend_;
  HttpClient client_{HttpOptions{}};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false, opened_ = false, unavailable_ = false;
  fakes::HttpServer door_{[this](const fakes::RecordedRequest& r) { return handle(r); }};
};

// A backup switch that runs across the moment another process marks the
// store damaged writes nothing from the mark on, and says what truly
// happened: a step the mark stopped ends the task with the advice for a
// damaged store; a task that ends on its own keeps its own result, with the
// mark told beside it.
TEST_F(SwitchTest, ABackupAcrossTheMomentTheStoreIsMarkedWritesNothingAfterItAndSaysWhatHappened) {
  struct Case {
    const char* name;
    const char* held;        // the request during which the mark is made
    bool unavailable;        // that request then fails on its own
    const char* mark_text;
  };
  const Case cases[] = {
      {"the pull's write is refused", "/v1/sync", false, kMetOnTheWay},
      {"the task fails on its own", "/v1/me", true, kMarkedMeanwhile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBackend backend(c.held);
    const fs::path data = dir_ / (std::string("backup-") + c.held[4]);
    fs::create_directories(data);
    const std::string store = (data / "assistant.sqlite3").string();
    testing::seed_signed_in_session(
        store, testing::backend_session(backend.backend().backend(), backend.backend().base_url(), "marked"));
    {
      auto db = open_store(store);
      ASSERT_TRUE(db) << db.error();
      // A shop with a rule to push, and a page apiece of a kind nothing reads.
      ASSERT_TRUE(put_record(*db, "accounts", "live-1", "live-1",
                             {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "小店"}, {"mode", "live"}}));
      ASSERT_TRUE(put_record(*db, "rules", "live-1", "r1", {{"id", "r1"}, {"accountId", "live-1"}, {"name", "问价"}}));
      for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(put_record(*db, "probe", "A", std::to_string(i),
                               {{"note", (i == 4 ? "DAMAGE-ME" : "") + std::string(3000, 'p')}}));
    }
    testing::damage_page_holding(store, "DAMAGE-ME");

    std::ostringstream out, err;
    int status = -1;
    std::thread run([&] {
      status = run_switch(CommandLine{StartMode::kCloudBackup, data.string()}, out, err,
                          testing::backend_settings(backend.base_url()));
    });
    const bool arrived = backend.wait_arrival();
    std::string store_at_mark, wal_at_mark;
    if (arrived) {
      EXPECT_FALSE(store_damage_marked(store)) << "the backup met the damage itself";
      EXPECT_TRUE(testing::mark_damaged_from_another_process(store, "probe"));
      store_at_mark = testing::file_bytes(store);
      wal_at_mark = testing::file_bytes(store + "-wal");
    }
    backend.open(c.unavailable);
    run.join();
    ASSERT_TRUE(arrived) << "the backup never asked for " << c.held << "; it said: " << err.str();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(), "");
    const std::string said = err.str();
    EXPECT_TRUE(said.ends_with(c.mark_text)) << said;
    if (c.unavailable) {
      // The run's own failure comes first, then the mark.
      EXPECT_GT(said.size(), std::string(c.mark_text).size()) << said;
      EXPECT_EQ(said.find("本地数据文件已损坏"), std::string::npos) << said;
    }
    EXPECT_TRUE(testing::file_bytes(store) == store_at_mark) << "the backup wrote into the marked store";
    EXPECT_TRUE(testing::file_bytes(store + "-wal") == wal_at_mark) << "the backup wrote into the marked -wal";
  }
}

}  // namespace
}  // namespace tandrel
