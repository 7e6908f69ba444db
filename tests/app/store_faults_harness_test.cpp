// The store under machine faults, end to end through the harness: a full
// disk, a data folder that cannot be changed and a damaged store. Each start
// reaches the workspace; each save answers its cause in the seller's words.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/store.hpp"
#include "support/backend_session.hpp"
#include "support/harness.hpp"
#include "support/local_backend.hpp"
#include "support/session.hpp"
#include "support/store_files.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDiskFull = "磁盘空间不足，未能保存";
constexpr const char* kFileSizeLimit = "超出系统允许的文件大小，未能保存";
constexpr const char* kReadOnly = "数据文件只读，未能保存";
constexpr const char* kDamaged = "本地数据文件已损坏";

// A small tmpfs mounted over a folder for the life of the object. Mounting
// needs root (CAP_SYS_ADMIN); `error()` says why it failed.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& folder) : folder_(folder) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) error_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (error_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool remount_read_only() {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m,mode=0755") == 0;
  }
  // Writes a file until the file system has no room left; answers its path.
  std::string fill() {
    std::string path = folder_ + "/filler";
    std::ofstream out(path, std::ios::binary);
    std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    return path;
  }

 private:
  std::string folder_;
  std::string error_;
};

std::string db_path(const std::string& data) { return data + "/assistant.sqlite3"; }

// A signed-in workspace without the demo, holding the shop "live-1" and
// `items` item records of it (one of them carries the text DAMAGE-ME).
void seed_workspace(const std::string& parent, int items = 0, SeededSession session = {}) {
  const std::string data = signed_in_data_dir(parent, std::move(session));
  mark_demo_written(db_path(data));
  auto db = open_store(db_path(data));
  ASSERT_TRUE(db) << db.error();
  json shop = {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "小店"}, {"mode", "live"}, {"status", "online"}};
  ASSERT_TRUE(put_record(*db, "accounts", "live-1", "live-1", shop));
  for (int i = 0; i < items; ++i) {
    std::string id = std::to_string(i);
    json item = {{"id", id}, {"accountId", "live-1"}, {"title", i == items / 2 ? "DAMAGE-ME" : "好物"},
                 {"note", std::string(200, 'n')}};
    ASSERT_TRUE(put_record(*db, "items", "live-1", id, item));
  }
}

// The name of a shop in a snapshot, empty when it is not there.
std::string shop_name(const json& snapshot, const std::string& id) {
  for (const auto& a : snapshot.value("accounts", json::array()))
    if (a.value("id", "") == id) return a.value("name", "");
  return "";
}

CallResult rename_shop(Harness& h, const std::string& name) {
  return h.call("account_rename", {{"accountId", "live-1"}, {"name", name}});
}

// ---- a full disk ----

enum class FullWay { kTmpfs, kFileSizeLimit };

class FullDisk : public ::testing::TestWithParam<FullWay> {};

// After a clean close the store's -wal and -shm files are gone and cannot be
// made again on the full disk: the program still starts on the store as it
// is, and every save answers the cause until there is room again.
// kTmpfs fills a real file system (root only); kFileSizeLimit gives the
// harness a file-size limit of 0 bytes, which refuses every write that would
// grow a file as a full disk does, as any user, and is told as the limit it is.
TEST_P(FullDisk, StartsOnTheStoreAsItIsAndSavesAnswerTheCauseUntilThereIsRoom) {
  TempDir dir;
  const std::string data = dir / "data";
  std::unique_ptr<Tmpfs> disk;
  if (GetParam() == FullWay::kTmpfs) {
    disk = std::make_unique<Tmpfs>(data);
    if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << disk->error();
  }
  seed_workspace(dir.path());
  ASSERT_FALSE(fs::exists(db_path(data) + "-wal"));
  ASSERT_FALSE(fs::exists(db_path(data) + "-shm"));

  Harness::Options options{.data_dir = data};
  std::string filler;
  if (disk) {
    filler = disk->fill();
  } else {
    auto prlimit = gui::find_program("prlimit");
    if (!prlimit) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    // Started as a user's shell starts it, the signal a write past the limit
    // raises at its default (ending the process), inherited through both
    // execs: the harness itself must ignore it, so that the write fails with EFBIG.
    ::signal(SIGXFSZ, SIG_DFL);
    options.launcher = {*prlimit, "--fsize=0:unlimited", "--"};
  }
  Harness h(options);
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");

  CallResult snapshot = h.call("snapshot", json::object());
  ASSERT_TRUE(snapshot.ok) << snapshot;
  EXPECT_EQ(shop_name(snapshot.value, "live-1"), "小店");
  for (int i = 0; i < 2; ++i) {
    CallResult refused = rename_shop(h, "新名字");
    EXPECT_FALSE(refused.ok) << refused;
    EXPECT_EQ(refused.error, disk ? kDiskFull : kFileSizeLimit) << refused;
  }

  if (disk) {
    fs::remove(filler);
  } else {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(h.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << std::strerror(errno);
  }
  CallResult saved = rename_shop(h, "新名字");
  ASSERT_TRUE(saved.ok) << saved;
  snapshot = h.call("snapshot", json::object());
  ASSERT_TRUE(snapshot.ok) << snapshot;
  EXPECT_EQ(shop_name(snapshot.value, "live-1"), "新名字");
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, FullDisk, ::testing::Values(FullWay::kTmpfs, FullWay::kFileSizeLimit),
                         [](const auto& info) {
                           return info.param == FullWay::kTmpfs ? std::string("Tmpfs") : std::string("FileSizeLimit");
                         });

// ---- data that cannot be changed ----

enum class ReadOnlyWay { kMountedAfterCleanClose, kMountedWithWalFrames, kReadOnlyStoreFile };

class ReadOnlyData : public ::testing::TestWithParam<ReadOnlyWay> {};

// A folder the program cannot change is read as it is: the program starts,
// shows the data (the -wal's too, when a killed program left one) and answers
// the cause on every save, the cloud status included; the folder keeps its mode.
// The mounted ways remount a tmpfs read-only (root only); kReadOnlyStoreFile
// takes the write permission off the store file, which stops any user but root.
TEST_P(ReadOnlyData, StartsShowsTheDataAndAnswersTheCauseOnEverySave) {
  TempDir dir;
  const std::string data = dir / "data";
  const ReadOnlyWay way = GetParam();
  std::unique_ptr<Tmpfs> disk;
  if (way == ReadOnlyWay::kReadOnlyStoreFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only file all the same; the mounted ways cover root";
  } else {
    disk = std::make_unique<Tmpfs>(data);
    if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << disk->error();
  }
  LocalBackend backend;
  seed_workspace(dir.path(), 0, backend_session(backend.backend(), backend.base_url(), "reader"));
  if (way == ReadOnlyWay::kMountedWithWalFrames) {
    // As a killed program leaves it: a second shop only in the -wal.
    auto db = open_store(db_path(data));
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(put_record(*db, "accounts", "live-2", "live-2",
                           {{"id", "live-2"}, {"accountId", "live-2"}, {"name", "二店"}, {"mode", "live"}}));
    ASSERT_EQ(sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  if (disk) {
    ::chmod(data.c_str(), 0755);
    ASSERT_TRUE(disk->remount_read_only()) << std::strerror(errno);
  } else {
    ::chmod(db_path(data).c_str(), 0444);
  }

  Harness h(Harness::Options{.settings = {{"backendBaseUrl", backend.base_url()}}, .data_dir = data});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  CallResult snapshot = h.call("snapshot", json::object());
  ASSERT_TRUE(snapshot.ok) << snapshot;
  EXPECT_EQ(shop_name(snapshot.value, "live-1"), "小店");
  if (way == ReadOnlyWay::kMountedWithWalFrames) EXPECT_EQ(shop_name(snapshot.value, "live-2"), "二店");
  for (int i = 0; i < 2; ++i) {
    CallResult refused = rename_shop(h, "新名字");
    EXPECT_FALSE(refused.ok) << refused;
    EXPECT_EQ(refused.error, kReadOnly) << refused;
  }
  // The first cloud cycle cannot keep its bookkeeping: the status says why.
  auto cycle = h.wait_event("cloud-backup-changed");
  ASSERT_TRUE(cycle.has_value());
  EXPECT_EQ((*cycle)["payload"]["error"], kReadOnly) << *cycle;
  if (disk) {
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  h.stop();
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, ReadOnlyData,
                         ::testing::Values(ReadOnlyWay::kMountedAfterCleanClose, ReadOnlyWay::kMountedWithWalFrames,
                                           ReadOnlyWay::kReadOnlyStoreFile),
                         [](const auto& info) {
                           switch (info.param) {
                             case ReadOnlyWay::kMountedAfterCleanClose:
                               return std::string("MountedAfterCleanClose");
                             case ReadOnlyWay::kMountedWithWalFrames:
                               return std::string("MountedWithWalFrames");
                             default:
                               return std::string("ReadOnlyStoreFile");
                           }
                         });

// ---- a damaged store ----

enum class Damage { kTruncated, kNotADatabase, kPageMetWhileRunning };

class DamagedStore : public ::testing::TestWithParam<Damage> {};

// The kept copy of the damaged store in the data folder, empty when none.
std::string kept_store(const std::string& data) {
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.find("damaged") != std::string::npos && name.ends_with(".sqlite3")) return e.path().string();
  }
  return "";
}

// Damage SQLite reports at start is met at once; damage a read meets while
// running answers the cause and is acted on at the next start. Either way the
// damaged file is kept unchanged beside itself (with its -wal), the user is
// told where, and the program starts on a new store.
TEST_P(DamagedStore, IsKeptUnchangedAndTheProgramStartsOnANewStore) {
  TempDir dir;
  const std::string data = dir / "data";
  seed_workspace(dir.path(), 300);
  const std::string store = db_path(data);
  switch (GetParam()) {
    case Damage::kTruncated:
      fs::resize_file(store, fs::file_size(store) / 2);
      break;
    case Damage::kNotADatabase: {
      std::fstream out(store, std::ios::binary | std::ios::in | std::ios::out);
      out.write("this is no store of ours", 24);
      break;
    }
    case Damage::kPageMetWhileRunning: {
      damage_page_holding(store, "DAMAGE-ME");
      Harness first(Harness::Options{.data_dir = data});
      ASSERT_TRUE(first.ready()) << first.setup_error().value_or("");
      CallResult snapshot = first.call("snapshot", json::object());
      EXPECT_EQ(snapshot.error, kDamaged) << snapshot;
      CallResult again = first.call("snapshot", json::object());
      EXPECT_EQ(again.error, kDamaged) << again;
      EXPECT_TRUE(store_damage_marked(store));
      EXPECT_TRUE(fs::exists(store)) << "the move waits for the next start";
      first.kill_now();
      break;
    }
  }
  const std::string damaged_bytes = file_bytes(store);
  // An empty -wal holds nothing (a killed run may leave one): it is not kept.
  const bool had_wal = fs::exists(store + "-wal") && fs::file_size(store + "-wal") > 0;
  const std::string wal_bytes = had_wal ? file_bytes(store + "-wal") : "";

  Harness h(Harness::Options{.data_dir = data});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  auto notice = h.wait_line([](const json& l) { return l.contains("notice"); });
  ASSERT_TRUE(notice.has_value());
  const std::string text = (*notice)["notice"].get<std::string>();
  const std::string kept = kept_store(data);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(text.find(kDamaged), 0u) << text;
  EXPECT_NE(text.find(kept), std::string::npos) << text;
  EXPECT_NE(text.find("新建"), std::string::npos) << text;
  EXPECT_NE(text.find("云端同步时恢复"), std::string::npos) << text;
  EXPECT_EQ(file_bytes(kept), damaged_bytes);
  EXPECT_EQ(fs::exists(kept + "-wal"), had_wal);
  if (had_wal) EXPECT_EQ(file_bytes(kept + "-wal"), wal_bytes);
  EXPECT_FALSE(store_damage_marked(store));

  // The new store holds nothing of the old one, the session included, and works.
  CallResult status = h.call("app_auth_status", json::object());
  ASSERT_TRUE(status.ok) << status;
  EXPECT_EQ(status.value["connected"], false) << status;
  h.stop();
  auto fresh = open_store(store);
  ASSERT_TRUE(fresh) << fresh.error();
  auto shop = find_record(*fresh, "accounts", "live-1", "live-1");
  ASSERT_TRUE(shop) << shop.error();
  EXPECT_FALSE(shop->has_value());
  EXPECT_TRUE(put_record(*fresh, "accounts", "live-9", "live-9", {{"id", "live-9"}}));

  // Told once: the next start has nothing to say.
  Harness next(Harness::Options{.data_dir = data});
  ASSERT_TRUE(next.ready()) << next.setup_error().value_or("");
  next.stop();
  for (const auto& l : next.lines()) EXPECT_FALSE(l.contains("notice")) << l;
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, DamagedStore,
                         ::testing::Values(Damage::kTruncated, Damage::kNotADatabase, Damage::kPageMetWhileRunning),
                         [](const auto& info) {
                           switch (info.param) {
                             case Damage::kTruncated:
                               return std::string("Truncated");
                             case Damage::kNotADatabase:
                               return std::string("NotADatabase");
                             default:
                               return std::string("PageMetWhileRunning");
                           }
                         });

// A set-aside cut short at any change it makes to the disk (a crash, a power
// cut) is finished by the next start, which finds the moved store and its
// -wal and names the path where they are. So too the states a set-aside of an
// earlier version left when cut after rewriting the mark: the rewritten mark,
// and the mark emptied by the rewrite.
TEST(StoreFaults, ASetAsideCutAtAnyPointIsFinishedByTheNextStart) {
  struct Case {
    std::string name;
    // Cuts the set-aside of the marked store; false once nothing was left to cut.
    std::function<bool(const std::string& store)> cut;
  };
  std::vector<Case> cases;
  for (int change = 1; change < 20; ++change) {
    cases.push_back({"cut after change " + std::to_string(change), [change](const std::string& store) {
                       auto r = set_damaged_store_aside(store, [change](int n) { return n == change; });
                       return r.has_error();
                     }});
  }
  const std::string older = "assistant-damaged-20261216-101010.sqlite3";
  auto move_as_older = [older](const std::string& store, const std::string& mark) {
    const std::string kept = (fs::path(store).parent_path() / older).string();
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::exists(store + suffix)) fs::rename(store + suffix, kept + suffix);
    std::ofstream(store + ".damaged", std::ios::binary | std::ios::trunc) << mark;
    return true;
  };
  cases.push_back({"an earlier version's rewritten mark", [=](const std::string& store) {
                     const std::string kept = (fs::path(store).parent_path() / older).string();
                     return move_as_older(store, "database disk image is malformed\nstore: " + kept + "\nwal: " +
                                                     kept + "-wal\n");
                   }});
  cases.push_back({"an earlier version's emptied mark",
                   [=](const std::string& store) { return move_as_older(store, ""); }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir / "data";
    fs::create_directories(data);
    const std::string store = db_path(data);
    make_marked_damaged_store(store);
    const std::string store_bytes = file_bytes(store);
    const std::string wal_bytes = file_bytes(store + "-wal");
    ASSERT_FALSE(wal_bytes.empty());
    if (!c.cut(store)) continue;  // the set-aside makes fewer changes than that
    ASSERT_TRUE(store_damage_marked(store)) << "a cut set-aside must leave the mark for the next start";

    Harness h(Harness::Options{.data_dir = data});
    ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
    auto notice = h.wait_line([](const json& l) { return l.contains("notice"); });
    ASSERT_TRUE(notice.has_value());
    h.stop();
    const std::string text = (*notice)["notice"].get<std::string>();
    const std::string kept = kept_store(data);
    ASSERT_FALSE(kept.empty());
    EXPECT_NE(text.find("已原样保留为 " + kept + "，"), std::string::npos) << text;
    EXPECT_TRUE(file_bytes(kept) == store_bytes) << "the kept store is not the damaged one";
    EXPECT_TRUE(file_bytes(kept + "-wal") == wal_bytes) << "the kept -wal is not the damaged store's";
    const std::string note = file_bytes(kept + ".damaged");
    EXPECT_NE(note.find("store: " + kept + "\n"), std::string::npos) << note;
    EXPECT_NE(note.find("wal: " + kept + "-wal\n"), std::string::npos) << note;
    EXPECT_FALSE(store_damage_marked(store));
    // Nothing else is left over: one kept store, and the new one.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.insert(e.path().filename().string());
    const std::string k = fs::path(kept).filename().string();
    for (const auto& name : names)
      EXPECT_TRUE((name.starts_with("assistant.sqlite3") && !name.ends_with(".damaged") && !name.ends_with(".tmp")) ||
                  name == k || name == k + "-wal" || name == k + "-shm" || name == k + ".damaged")
          << name;
  }
}

// A stale -shm under the name a cut set-aside chose (a cache, say, that some
// reader of the kept files left) does not stop the next start: the store and
// its -wal are set aside under that name all the same, the -shm replaced, and
// the program starts on a new store.
TEST(StoreFaults, AStaleShmUnderTheKeptNameDoesNotStopTheNextStart) {
  TempDir dir;
  const std::string data = dir / "data";
  fs::create_directories(data);
  const std::string store = db_path(data);
  make_marked_damaged_store(store);
  ASSERT_TRUE(set_damaged_store_aside(store, [](int change) { return change == 2; }).has_error());
  std::string noted;
  {
    std::ifstream in(store + ".damaged");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("kept as: ")) noted = line.substr(9);
  }
  ASSERT_FALSE(noted.empty());
  std::ofstream(noted + "-shm", std::ios::binary) << "stale";
  const std::string store_bytes = file_bytes(store);
  const std::string wal_bytes = file_bytes(store + "-wal");

  Harness h(Harness::Options{.data_dir = data});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  auto notice = h.wait_line([](const json& l) { return l.contains("notice"); });
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE((*notice)["notice"].get<std::string>().find("已原样保留为 " + noted + "，"), std::string::npos) << *notice;
  CallResult status = h.call("app_auth_status", json::object());
  EXPECT_TRUE(status.ok) << status;
  h.stop();
  EXPECT_TRUE(file_bytes(noted) == store_bytes);
  EXPECT_TRUE(file_bytes(noted + "-wal") == wal_bytes);
  EXPECT_NE(file_bytes(noted + "-shm"), "stale");
  EXPECT_FALSE(store_damage_marked(store));
  auto fresh = open_store(store);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(put_record(*fresh, "accounts", "live-9", "live-9", {{"id", "live-9"}}));
}

// A mark whose store is gone (the user took it away) is cleared without a
// word about a kept file that does not exist.
TEST(StoreFaults, AMarkWithoutItsStoreIsClearedQuietly) {
  TempDir dir;
  const std::string data = dir / "data";
  fs::create_directories(data);
  std::ofstream(db_path(data) + ".damaged") << "database disk image is malformed\n";
  Harness h(Harness::Options{.data_dir = data});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  h.stop();
  for (const auto& l : h.lines()) EXPECT_FALSE(l.contains("notice")) << l;
  EXPECT_FALSE(store_damage_marked(db_path(data)));
  EXPECT_EQ(kept_store(data), "");
}

// A store a newer program wrote stops the start with the reason, untouched.
TEST(StoreFaults, ANewerProgramsStoreStopsTheStartUntouched) {
  TempDir dir;
  const std::string data = dir / "data";
  seed_workspace(dir.path());
  {
    auto db = open_store(db_path(data));
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("ALTER TABLE records ADD COLUMN updated_at INTEGER"));
  }
  const std::string before = file_bytes(db_path(data));
  Harness h(Harness::Options{.data_dir = data});
  EXPECT_FALSE(h.ready());
  EXPECT_EQ(h.setup_error(), "数据来自更新版本的 Tandrel，请升级后再打开");
  EXPECT_EQ(h.wait_exit(), 1);
  EXPECT_EQ(file_bytes(db_path(data)), before);
}

}  // namespace
