// The demo workspace: base dataset, generated rental shops and device details,
// once per workspace, on a real store file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include "app/startup.hpp"
#include "core/workspace.hpp"
#include "platform/json.hpp"
#include "rental/demo.hpp"
#include "support/temp_dir.hpp"

// Seeds a store file with the demo data and checks the records, marks and replies that result. A
// base dataset of 35 records goes in under the mark seed; rental::upgrade_demo_workspace then adds
// the generated shops and the device details, with a mark for each of these two steps. The tests
// reach this work by direct calls, through switch_workspace, whose hook the fixture sets, and
// through the program's own seed switch, which runs the upgrades without the base dataset. The
// helpers read and write through the fixture's one connection, db, so the tests of simultaneous
// seeding bring a second connection or separate processes.
extern char** environ;

namespace tandrel {
namespace {

using testing::TempDir;

// gtest builds a new fixture object for each test, so a test starts with a new TempDir and a newly
// opened store. The switch hook is different: it is set once for the suite and stays in force.
class Demo : public ::testing::Test {
 protected:
  // The program seeds a workspace that a switch brings in; so do these tests.
  static void SetUpTestSuite() { set_after_switch(&rental::seed_demo); }
  // Failure is thrown because this runs as a member initialiser, where gtest's ASSERT macros,
  // which return from a void function, cannot be used. A further call gives another connection to
  // the same file.
  Db open() {
    auto db = open_store(dir / "assistant.sqlite3");
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }
  // Takes the first column of the first row. A failed query and a query without rows both throw,
  // which gtest reports as a failed test, so neither can pass for a zero.
  std::int64_t count(const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st) throw std::runtime_error(st.error());
    auto row = st->step();
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return st->column_int(0);
  }
  std::string text(const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st) throw std::runtime_error(st.error());
    auto row = st->step();
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return st->column_text(0);
  }
  // Every record and mark, in storage order, as one text.
  std::string everything() {
    // group_concat over no rows gives NULL, hence the coalesce: an empty table reads as empty
    // text. The inner query fixes the order of the rows, so two snapshots can be compared as plain
    // text.
    return text("SELECT coalesce(group_concat(kind||'|'||account||'|'||id||'|'||body, char(10)),'') FROM "
                "(SELECT * FROM records ORDER BY rowid)") +
           text("SELECT coalesce(group_concat(key||'='||value),'') FROM meta");
  }
  json record(const std::string& kind, const std::string& account, const std::string& id) {
    auto r = get_record(db, kind, account, id);
    if (!r) throw std::runtime_error(r.error() + ": " + kind + "/" + id);
    return *r;
  }
  void put(const std::string& kind, const std::string& account, const std::string& id, const json& body) {
    if (auto st = put_record(db, kind, account, id, body); !st) throw std::runtime_error(st.error());
  }
  std::int64_t kind_count(const std::string& kind) {
    return count("SELECT count(*) FROM records WHERE kind='" + kind + "'");
  }

  // Must stay declared before db: members are initialised in this order and open() needs the
  // directory. Destruction runs the other way, so the connection goes before the directory object.
  TempDir dir;
  Db db = open();
};

TEST_F(Demo, FreshWorkspaceHoldsTheWholeDemo) {
  ASSERT_TRUE(rental::seed_demo(db));
  // Base and generated records together. The four generated shops bring 4 accounts, 4
  // rentalSettings, 1200 devices, 3600 rentals and 3600 orders, which leaves 2 of the accounts and
  // 5 of the orders to the base dataset.
  const std::pair<const char*, int> counts[] = {
      {"accounts", 6},         {"items", 30},       {"sessions", 5},       {"messages", 15},    {"orders", 3605},
      {"rules", 2},            {"rentalSettings", 4}, {"rentalDevices", 1200}, {"rentals", 3600}};
  for (const auto& [kind, n] : counts) EXPECT_EQ(kind_count(kind), n) << kind;
  EXPECT_EQ(count("SELECT count(*) FROM records"), 35 + 8432);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key='seed'"), "1");
  const std::int64_t scale = std::stoll(text("SELECT value FROM meta WHERE key='demo_scale_v1'"));
  const std::int64_t details = std::stoll(text("SELECT value FROM meta WHERE key='demo_device_metadata_v1'"));
  // The shops step comes first, so its mark may equal but not exceed that of the details step. The
  // upper bound ties both marks to the same run.
  EXPECT_LE(scale, details);
  EXPECT_LT(details - scale, 60'000);

  // Base records exactly as carried, fixed time stamps included.
  EXPECT_EQ(record("accounts", "demo-studio", "demo-studio"),
            (json{{"id", "demo-studio"}, {"accountId", "demo-studio"}, {"name", "拾光数码"}, {"mode", "demo"},
                  {"status", "demo"}, {"color", "yellow"}, {"updatedAt", 1794218474146}}));
  EXPECT_EQ(record("rules", "demo-studio", "rule-price")["keywords"], json::array({"便宜", "最低", "包邮"}));
  EXPECT_FALSE(record("rules", "demo-studio", "rule-price").contains("matchMode"));
  EXPECT_EQ(record("messages", "demo-studio", "s1-1")["time"], 1794214874146);
  EXPECT_EQ(record("items", "demo-studio", "i6")["status"], "在售");
  // Kinds come in key order, each in its array's order.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM records WHERE kind='sessions' ORDER BY rowid)"),
            "s1,s2,s3,s4,s5");
  // Offset 2 skips the two base accounts, so this is the first generated shop, written after the
  // base dataset.
  EXPECT_EQ(text("SELECT id FROM records WHERE kind='accounts' ORDER BY rowid LIMIT 1 OFFSET 2"), "demo-rental-camera");

  // Every body is stored as canonical text (the snapshot splices the stored
  // texts as they are), generated records included.
  auto bodies = db.prepare("SELECT kind, id, body FROM records");
  ASSERT_TRUE(bodies);
  int checked = 0;
  for (;;) {
    auto row = bodies->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    const std::string body = bodies->column_text(2);
    auto parsed = jsonutil::parse(body);
    ASSERT_TRUE(parsed) << body;
    ASSERT_EQ(jsonutil::canonical(*parsed), body) << bodies->column_text(0) << "/" << bodies->column_text(1);
    ++checked;
  }
  EXPECT_EQ(checked, 35 + 8432);
}

TEST_F(Demo, GeneratedShopsFollowTheirTables) {
  ASSERT_TRUE(rental::seed_demo(db));
  // Each shop has 270 + 15 + 15 = 300 devices with three rental slots per device, which makes 900
  // rentals and 900 orders, or 3600 of each over the four shops.
  for (std::string shop : {"demo-rental-camera", "demo-rental-outdoor", "demo-rental-studio", "demo-rental-life"}) {
    auto by = [&](const std::string& kind, const std::string& status) {
      return count("SELECT count(*) FROM records WHERE kind='" + kind + "' AND account='" + shop +
                   "' AND json_extract(body,'$.status')='" + status + "'");
    };
    EXPECT_EQ(by("rentalDevices", "ready"), 270) << shop;
    EXPECT_EQ(by("rentalDevices", "maintenance"), 15) << shop;
    EXPECT_EQ(by("rentalDevices", "retired"), 15) << shop;
    const std::pair<const char*, int> schedules[] = {{"returned", 420}, {"reserved", 330}, {"returning", 60},
                                                     {"shipped", 30},   {"in_use", 30},    {"cancelled", 30}};
    for (const auto& [status, n] : schedules) EXPECT_EQ(by("rentals", status), n) << shop << " " << status;
    // The totals line up with the schedules above: 291 + 39 orders waiting for shipment or payment
    // equal the 330 reserved rentals, 120 shipped ones equal 60 + 30 + 30 returning, shipped and
    // in use, and 420 and 30 match returned and cancelled.
    const std::pair<const char*, int> orders[] = {
        {"交易成功", 420}, {"待发货", 291}, {"已发货", 120}, {"待付款", 39}, {"交易关闭", 30}};
    for (const auto& [status, n] : orders) EXPECT_EQ(by("orders", status), n) << shop << " " << status;
  }
  // Today in UTC+8 moved by k days, so the expected dates travel with the clock as the generated
  // ones do; day(-28) passes the modifier '-28 days'.
  auto day = [&](int k) { return text("SELECT date('now','+8 hours','" + std::to_string(k) + " days')"); };

  json d0 = record("rentalDevices", "demo-rental-camera", "demo-scale-device-0-0000");
  EXPECT_EQ(d0["serialNumber"], "CAMERA-0001");
  EXPECT_EQ(d0["name"], "富士 X100VI");
  EXPECT_EQ(d0["itemId"], "demo-scale-item-0-0");
  EXPECT_EQ(d0["note"], "含原装电池、充电器与收纳包");
  EXPECT_EQ(d0["group"], "相机");
  EXPECT_EQ(d0["tags"], json::array({"含配件", "热门"}));
  // A rental and its order share one id, built from shop, device and slot: here shop 0, device
  // 0000, slot 1. The reserved unit leaves on day 1, the rental starts on day 2 and the unit is
  // back on day 8, so there is no closing time yet.
  json s01 = record("rentals", "demo-rental-camera", "DEMO-R-0-0000-1");
  EXPECT_EQ(s01["status"], "reserved");
  EXPECT_EQ(s01["shipOutDate"], day(1));
  EXPECT_EQ(s01["rentalStartDate"], day(2));
  EXPECT_EQ(s01["returnToWarehouseDate"], day(8));
  EXPECT_FALSE(s01.contains("closedAt"));
  json o01 = record("orders", "demo-rental-camera", "DEMO-R-0-0000-1");
  EXPECT_EQ(o01["status"], "待付款");
  EXPECT_EQ(o01["amountFen"], 37500);
  EXPECT_EQ(o01["trackingNo"], "");
  EXPECT_EQ(o01["title"], "富士 X100VI · 5 天租赁");
  EXPECT_EQ(o01["buyer"], "小岛同学001");
  EXPECT_EQ(s01["updatedAt"], o01["updatedAt"]);

  for (int n : {18, 19}) {
    const std::string suffix = "0" + std::to_string(n);
    json d = record("rentalDevices", "demo-rental-studio", "demo-scale-device-2-00" + std::to_string(n));
    EXPECT_EQ(d["status"], n == 18 ? "maintenance" : "retired");
    EXPECT_EQ(d["group"], "摄影配件");
    EXPECT_EQ(d["tags"], json::array({"含配件", "标准套装"}));
    // The three slots of a device that is not ready are finished rentals, so neither device 18 nor
    // device 19 holds an open schedule.
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(record("rentals", "demo-rental-studio", "DEMO-R-2-00" + std::to_string(n) + "-" + std::to_string(s))["status"],
                "returned");
    }
    EXPECT_EQ(record("rentals", "demo-rental-studio", "DEMO-R-2-00" + std::to_string(n) + "-1")["shipOutDate"], day(-28));
  }
  // Device 4: an overdue return and a returned second slot.
  json s41 = record("rentals", "demo-rental-outdoor", "DEMO-R-1-0004-1");
  EXPECT_EQ(s41["status"], "returning");
  EXPECT_EQ(s41["returnToWarehouseDate"], day(-3));
  json s42 = record("rentals", "demo-rental-outdoor", "DEMO-R-1-0004-2");
  EXPECT_EQ(s42["status"], "returned");
  EXPECT_EQ(s42["shipOutDate"], day(-30));
  EXPECT_TRUE(s42["closedAt"].is_number_integer());
  EXPECT_EQ(record("orders", "demo-rental-outdoor", "DEMO-R-1-0004-2")["trackingNo"], "DEMO-SF-100042");
  // Device 299.
  json d299 = record("rentalDevices", "demo-rental-life", "demo-scale-device-3-0299");
  EXPECT_EQ(d299["serialNumber"], "LIFE-0300");
  json o299 = record("orders", "demo-rental-life", "DEMO-R-3-0299-0");
  EXPECT_EQ(o299["buyerId"], "demo-buyer-3-299");
  EXPECT_TRUE(o299["buyer"].get<std::string>().ends_with("300"));
  EXPECT_EQ(record("items", "demo-rental-life", "demo-scale-item-3-5")["title"], "露营电源 1000W 日租 / 短租");
}

TEST_F(Demo, SecondRunChangesNothingAndKeepsUserEdits) {
  ASSERT_TRUE(rental::seed_demo(db));
  json renamed = record("accounts", "demo-studio", "demo-studio");
  renamed["name"] = "我的相机店";
  put("accounts", "demo-studio", "demo-studio", renamed);
  // A deleted base record has to stay deleted: the second run goes by the mark, not by which
  // records are present.
  ASSERT_TRUE(delete_record(db, "rules", "demo-studio", "rule-price"));
  const std::string before = everything();
  ASSERT_TRUE(rental::seed_demo(db));
  ASSERT_TRUE(rental::upgrade_demo_workspace(db));
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(record("accounts", "demo-studio", "demo-studio")["name"], "我的相机店");
}

TEST_F(Demo, AReadableGeneratedShopWithoutTheMarkStopsTheWholeStep) {
  // Takes the id of the third generated shop while the marks are absent. The step cannot tell this
  // record from the user's own data, so it has to refuse instead of overwriting it.
  put("accounts", "demo-rental-studio", "demo-rental-studio", {{"id", "demo-rental-studio"}, {"name", "我的"}});
  const std::string before = everything();
  auto r = rental::upgrade_demo_workspace(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "演示空间编号已存在，未覆盖已有数据");
  EXPECT_EQ(everything(), before);  // the camera and outdoor shops were rolled back too

  // The base dataset commits on its own; the seed then answers the refusal.
  auto seeded = rental::seed_demo(db);
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "演示空间编号已存在，未覆盖已有数据");
  EXPECT_EQ(kind_count("sessions"), 5);
  EXPECT_EQ(kind_count("rentalDevices"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key<>'seed'"), 0);
}

TEST_F(Demo, DeviceDetailsFillOnlyMissingMembersOfDemoDevices) {
  // The shops step counts as done; the details step then sees these devices.
  ASSERT_TRUE(db.exec("INSERT INTO meta VALUES('demo_scale_v1','1')"));
  // The shops differ in their account record: demo-x is a demo account, live-1 is a live one and
  // demo-gone has none. Just the devices of the first may be filled in.
  put("accounts", "demo-x", "demo-x", {{"id", "demo-x"}, {"mode", "demo"}});
  put("accounts", "live-1", "live-1", {{"id", "live-1"}, {"mode", "live"}});
  put("items", "demo-x", "cat", {{"id", "cat"}, {"category", "相机"}});
  put("items", "demo-x", "nocat", {{"id", "nocat"}});
  auto device = [&](const std::string& shop, const std::string& id, json extra) {
    json d = {{"id", id}, {"accountId", shop}, {"serialNumber", "X-0001"}, {"itemId", "cat"}, {"version", 3}};
    d.update(extra);
    put("rentalDevices", shop, id, d);
  };
  device("demo-x", "demo-scale-device-a", json::object());
  device("demo-x", "demo-scale-device-b", {{"group", ""}, {"tags", {"自定"}}});
  device("demo-x", "demo-scale-device-c", {{"itemId", "gone"}, {"serialNumber", "X-0002"}});
  device("demo-x", "demo-scale-device-d", {{"itemId", "nocat"}, {"serialNumber", ""}});
  // The capital E breaks the id prefix. The match has to be case-sensitive, unlike SQLite's LIKE,
  // which folds ASCII letters by default.
  device("demo-x", "demo-scale-devicE-e", json::object());
  device("live-1", "demo-scale-device-f", json::object());
  device("demo-gone", "demo-scale-device-g", json::object());

  ASSERT_TRUE(rental::upgrade_demo_workspace(db));
  // A missing group is taken from the linked item's category, 相机 for device a, and becomes 未分类 for
  // c, whose item does not exist. The item of d exists without a category and yields null. A value
  // already present is kept, even the empty group of b.
  struct Case {
    std::string shop, id;
    json group, tags;  // null group/tags: the member must be absent
    bool absent;
  } cases[] = {
      {"demo-x", "demo-scale-device-a", "相机", {"含配件", "热门"}, false},
      {"demo-x", "demo-scale-device-b", "", {"自定"}, false},
      {"demo-x", "demo-scale-device-c", "未分类", {"含配件", "标准套装"}, false},
      {"demo-x", "demo-scale-device-d", nullptr, {"含配件", "标准套装"}, false},
      {"demo-x", "demo-scale-devicE-e", nullptr, nullptr, true},
      {"live-1", "demo-scale-device-f", nullptr, nullptr, true},
      {"demo-gone", "demo-scale-device-g", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    json d = record("rentalDevices", c.shop, c.id);
    if (c.absent) {
      EXPECT_FALSE(d.contains("group")) << c.id;
      EXPECT_FALSE(d.contains("tags")) << c.id;
    } else {
      EXPECT_EQ(d["group"], c.group) << c.id;
      EXPECT_EQ(d["tags"], c.tags) << c.id;
    }
    // Filling in details does not raise the version, so an edit based on version 3 is still
    // accepted by the version check afterwards.
    EXPECT_EQ(d["version"], 3) << c.id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key='demo_device_metadata_v1'"), 1);
}

TEST_F(Demo, AFailedWriteLeavesNoBaseRecordAndNoMark) {
  // Kinds are written in key order, so accounts, items, messages and orders are already in when
  // the first rule is refused. RAISE(ABORT) undoes just the failing insert; removing the earlier
  // ones takes a rollback of the seeding transaction. The trigger is temporary and exists on this
  // connection alone.
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER no_rules BEFORE INSERT ON records WHEN new.kind='rules' "
                      "BEGIN SELECT RAISE(ABORT,'写入被拒绝'); END"));
  auto r = rental::seed_demo(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入被拒绝");
  EXPECT_EQ(count("SELECT count(*) FROM records"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM meta"), 0);
  ASSERT_TRUE(db.exec("DROP TRIGGER no_rules"));
  // Succeeds on the same connection, which shows that the failed attempt left neither an open
  // transaction nor a mark that would skip the work.
  ASSERT_TRUE(rental::seed_demo(db));
  EXPECT_EQ(kind_count("rules"), 2);
}

// The seeding connection holds the write lock for the whole generated
// dataset; the other waits it out however slow the build and the machine.
constexpr int kRaceBusyTimeoutMs = 600000;

TEST_F(Demo, TwoConnectionsSeedingAtOnceLeaveOneCopy) {
  Db other = open();
  sqlite3_busy_timeout(db.raw(), kRaceBusyTimeoutMs);
  sqlite3_busy_timeout(other.raw(), kRaceBusyTimeoutMs);
  Status a, b;
  std::thread first([&] { a = rental::seed_demo(db); });
  std::thread second([&] { b = rental::seed_demo(other); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(count("SELECT count(*) FROM records"), 35 + 8432);
  // One mark per step: seed, demo_scale_v1 and demo_device_metadata_v1.
  EXPECT_EQ(count("SELECT count(*) FROM meta"), 3);
}

TEST_F(Demo, TwoProcessesRunningTheSeedSwitchAtOnceLeaveOneCopy) {
  { Db created = open(); }
  // A busy timeout belongs to one connection and does not reach another process, so the children
  // get theirs through the environment.
  std::vector<std::string> env_text = {"TANDREL_TEST_BUSY_TIMEOUT_MS=" + std::to_string(kRaceBusyTimeoutMs)};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  // The pointers are taken after env_text has its final size. Taking them while it still grew
  // would leave them dangling, since growth moves the strings.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<pid_t> pids;
  // Both children are started before either is waited for; a wait inside this loop would run them
  // one after the other and test no race.
  for (int i = 0; i < 2; ++i) {
    std::string program = TANDREL_TEST_BINARY, flag = "--seed-demo-once", folder = dir.path();
    char* argv[] = {program.data(), flag.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The switch runs the upgrades alone, so the 35 base records and the seed mark are absent here.
  EXPECT_EQ(count("SELECT count(*) FROM records"), 8432);
  EXPECT_EQ(kind_count("rentalDevices"), 1200);
  EXPECT_EQ(count("SELECT count(*) FROM meta"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE kind='rentalDevices' AND json_extract(body,'$.tags') IS NULL"), 0);
}

TEST_F(Demo, SwitchToANewOwnerSeedsTheEmptiedWorkspace) {
  // Never bound before: the rows stay and become the user's, and the seed
  // fills the still empty workspace.
  ASSERT_TRUE(switch_workspace(db, "user-1"));
  EXPECT_EQ(count("SELECT count(*) FROM records"), 35 + 8432);
  json renamed = record("accounts", "demo-life", "demo-life");
  renamed["name"] = "用户一的店";
  put("accounts", "demo-life", "demo-life", renamed);

  // Leaving user-1 sets that user's rows aside and the hook seeds the next workspace, so the base
  // name is back. The return to user-1 must bring the renamed shop and not seed over it.
  ASSERT_TRUE(switch_workspace(db, ""));
  EXPECT_EQ(record("accounts", "demo-life", "demo-life")["name"], "慢慢生活");
  EXPECT_EQ(kind_count("rentals"), 3600);
  ASSERT_TRUE(switch_workspace(db, "user-1"));
  EXPECT_EQ(record("accounts", "demo-life", "demo-life")["name"], "用户一的店");
  EXPECT_EQ(kind_count("rentals"), 3600);
}

TEST_F(Demo, ASeedFailureAfterASwitchAnswersButTheSwitchStays) {
  ASSERT_TRUE(switch_workspace(db, "user-1"));
  // Created after the first switch, so the seed for user-1 succeeds and the one for user-2 fails.
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER no_rules BEFORE INSERT ON records WHEN new.kind='rules' "
                      "BEGIN SELECT RAISE(ABORT,'写入被拒绝'); END"));
  auto r = switch_workspace(db, "user-2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入被拒绝");
  // The owner is already user-2 although the call answered an error, because the switch is
  // committed before the hook runs. The zero count shows that neither user-1's rows nor part of
  // the new seed is left in view.
  auto owner = workspace_owner(db);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::optional<std::string>("user-2"));
  EXPECT_EQ(count("SELECT count(*) FROM records"), 0);
}

TEST_F(Demo, SeedSwitchRunsOnlyTheUpgrades) {
  { Db created = open(); }
  auto run = [&](std::ostringstream& out, std::ostringstream& err) {
    CommandLine cmd;
    cmd.mode = StartMode::kSeedDemo;
    cmd.dir = dir.path();
    return run_switch(cmd, out, err);
  };
  std::ostringstream out, err;
  EXPECT_EQ(run(out, err), 0);
  EXPECT_EQ(out.str(), "演示空间已升级\n");
  EXPECT_EQ(kind_count("accounts"), 4);  // no base dataset on this road
  EXPECT_EQ(kind_count("sessions"), 0);
  const std::string before = everything();
  std::ostringstream out2, err2;
  EXPECT_EQ(run(out2, err2), 0);
  EXPECT_EQ(out2.str(), "演示空间已升级\n");
  EXPECT_EQ(everything(), before);

  // Without the marks the generated shops look like the user's own records, so the switch refuses:
  // exit code 1, the reason on the error stream and nothing on the output stream.
  ASSERT_TRUE(db.exec("DELETE FROM meta"));
  std::ostringstream out3, err3;
  EXPECT_EQ(run(out3, err3), 1);
  EXPECT_EQ(out3.str(), "");
  EXPECT_EQ(err3.str(), "演示空间编号已存在，未覆盖已有数据\n");
}

}  // namespace
}  // namespace tandrel
