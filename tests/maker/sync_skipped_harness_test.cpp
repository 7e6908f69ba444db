// Records the sync leaves out reach the user: the real program runs in the
// harness against the real tandrel-backend program, a record the program
// refuses sits in the backend's database, and the cycle reports it where the
// pages read it (the account dialog's status and the operation log).
#include <gtest/gtest.h>

#include <thread>

#include "backend/database.hpp"
#include "support/backend_process.hpp"
#include "support/harness.hpp"

namespace tandrel::testing {
namespace {

// A cycle of its own, once any background cycle has let go.
CallResult own_cycle(Harness& h) {
  CallResult r;
  for (int i = 0; i < 600; ++i) {
    r = h.call("cloud_backup", json::object());
    if (r.ok || r.error != "正在同步") return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

// A record in the backend's database as the routes would store it, under the
// user's next sequence number (a new version of a key replaces the old one).
bool put_cloud_record(const std::string& data_dir, const char* kind, const char* account, const char* id,
                      int version, const char* data) {
  auto db = backend::Database::open(data_dir);
  if (!db) return false;
  return (*db)->with([&](Db& d) {
    auto seq = d.prepare("INSERT INTO sync_sequence VALUES('local-user',1) ON CONFLICT(user_id) DO UPDATE SET seq=seq+1");
    if (!seq || !seq->run()) return false;
    auto st = d.prepare(
        "INSERT OR REPLACE INTO sync_records SELECT 'local-user',?1,?2,?3,?4,0,?5,seq FROM sync_sequence WHERE "
        "user_id='local-user'");
    return st && st->bind(1, kind).bind(2, account).bind(3, id).bind(4, version).bind(5, data).run().has_value();
  });
}

// A harness over `data_dir` (a fresh one when empty), signed in through the
// auto-approving backend unless its store already holds the session.
std::unique_ptr<Harness> signed_in_harness(const BackendProcess& backend, const std::string& data_dir = "") {
  // Only the cycles the test starts, after the loop's first one.
  auto h = std::make_unique<Harness>(Harness::Options{
      .settings = json{{"backendBaseUrl", backend.base_url()}, {"syncIntervalMs", 3'600'000}}, .data_dir = data_dir});
  EXPECT_TRUE(h->ready()) << h->setup_error().value_or("");
  if (!data_dir.empty()) return h;
  EXPECT_TRUE(h->call("app_auth_start", json::object()).ok);
  bool connected = false;
  for (int i = 0; i < 10 && !connected; ++i) {
    auto polled = h->call("app_auth_poll", {{"callback", false}});
    EXPECT_TRUE(polled.ok) << polled;
    connected = polled.value["connected"] == true;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  EXPECT_TRUE(connected);
  return h;
}

bool cloud_holds(const std::string& data_dir, const char* id) {
  auto db = backend::Database::open(data_dir);
  if (!db) return false;
  return (*db)->with([&](Db& d) {
    auto st = d.prepare("SELECT count(*) FROM sync_records WHERE id=?1 AND deleted=0");
    if (!st) return false;
    st->bind(1, id);
    auto row = st->step();
    return row && *row && st->column_int(0) == 1;
  });
}

json dialog_skipped(Harness& h) {
  auto info = h.call("app_sync_info", json::object());
  EXPECT_TRUE(info.ok) << info;
  return info.value["status"]["report"].value("skipped", json::array());
}

bool has_rule(Harness& h, const std::string& id) {
  auto snapshot = h.call("snapshot", json::object());
  EXPECT_TRUE(snapshot.ok) << snapshot;
  for (const auto& r : snapshot.value["rules"])
    if (r["id"] == id) return true;
  return false;
}

TEST(SyncSkippedHarness, ARefusedRecordIsReportedToTheDialogAndTheLogAndTheSyncGoesOn) {
  BackendProcess backend({"--auto-approve", "local-user"});
  auto hp = signed_in_harness(backend);
  Harness& h = *hp;
  ASSERT_TRUE(own_cycle(h).ok);

  // A demo shop stored behind the backend's routes, then a good rule after it.
  ASSERT_TRUE(put_cloud_record(backend.data_dir(), "accounts", "live-9", "live-9", 1,
                               R"({"accountId":"live-9","id":"live-9","mode":"demo","name":"店"})"));
  ASSERT_TRUE(put_cloud_record(backend.data_dir(), "rules", "live-9", "r1", 1,
                               R"({"accountId":"live-9","id":"r1","name":"云端规则"})"));

  auto cycle = own_cycle(h);
  ASSERT_TRUE(cycle.ok) << cycle;
  const json skipped = {{{"kind", "accounts"}, {"accountId", "live-9"}, {"id", "live-9"}, {"error", "云端店铺模式无效"}}};
  EXPECT_EQ(cycle.value["skipped"], skipped) << cycle;
  EXPECT_EQ(cycle.value["downloaded"], 1) << cycle;

  auto info = h.call("app_sync_info", json::object());
  ASSERT_TRUE(info.ok) << info;
  EXPECT_EQ(info.value["status"]["report"]["skipped"], skipped) << info;
  EXPECT_EQ(info.value["status"]["error"], "");

  auto snapshot = h.call("snapshot", json::object());
  ASSERT_TRUE(snapshot.ok) << snapshot;
  EXPECT_TRUE(has_rule(h, "r1"));
  const json& logs = snapshot.value["logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0]["accountId"], "");
  EXPECT_EQ(logs[0]["action"], "云端同步");
  EXPECT_EQ(logs[0]["detail"], "1 条记录未同步：accounts live-9/live-9（云端店铺模式无效）");

  // The cursor is past the record, yet the next cycle names it still.
  auto next = own_cycle(h);
  ASSERT_TRUE(next.ok) << next;
  EXPECT_EQ(next.value["skipped"], skipped) << next;
  EXPECT_EQ(h.stop(), 0);
}

// A record refused on the pull stands in the store: cycles that move other
// records and a restart leave it listed, until the backend holds a form the
// program takes and it is pulled again.
TEST(SyncSkippedHarness, ARecordRefusedOnThePullStaysListedUntilItIsPulledInAFormTheProgramTakes) {
  BackendProcess backend({"--auto-approve", "local-user"});
  auto first = signed_in_harness(backend);
  ASSERT_TRUE(own_cycle(*first).ok);
  ASSERT_TRUE(put_cloud_record(backend.data_dir(), "accounts", "live-9", "live-9", 1,
                               R"({"accountId":"live-9","id":"live-9","mode":"demo","name":"店"})"));
  ASSERT_TRUE(put_cloud_record(backend.data_dir(), "accounts", "live-2", "live-2", 1,
                               R"({"accountId":"live-2","id":"live-2","mode":"live","name":"店二"})"));
  const json skipped = {{{"kind", "accounts"}, {"accountId", "live-9"}, {"id", "live-9"}, {"error", "云端店铺模式无效"}}};
  auto refused = own_cycle(*first);
  ASSERT_TRUE(refused.ok) << refused;
  EXPECT_EQ(refused.value["skipped"], skipped) << refused;

  // Other records go up and come down.
  ASSERT_TRUE(first->call("rule_save", {{"accountId", "live-2"}, {"id", "mine"}, {"name", "本机规则"},
                                        {"keywords", {"包邮"}}, {"priority", 0}, {"reply", "包邮的"}})
                  .ok);
  ASSERT_TRUE(put_cloud_record(backend.data_dir(), "rules", "live-2", "theirs", 1,
                               R"({"accountId":"live-2","id":"theirs","name":"云端规则"})"));
  auto moved = own_cycle(*first);
  ASSERT_TRUE(moved.ok) << moved;
  EXPECT_TRUE(has_rule(*first, "theirs"));
  EXPECT_TRUE(cloud_holds(backend.data_dir(), "mine"));
  EXPECT_EQ(moved.value["skipped"], skipped) << moved;
  EXPECT_EQ(dialog_skipped(*first), skipped);
  const std::string data_dir = first->data_dir();
  EXPECT_EQ(first->stop(), 0);

  // After a restart the first cycle and the dialog list it again.
  auto second = signed_in_harness(backend, data_dir);
  auto again = own_cycle(*second);
  ASSERT_TRUE(again.ok) << again;
  EXPECT_EQ(again.value["skipped"], skipped) << again;
  EXPECT_EQ(dialog_skipped(*second), skipped);

  // Fixed in the cloud: pulled, taken, and no longer listed.
  ASSERT_TRUE(put_cloud_record(backend.data_dir(), "accounts", "live-9", "live-9", 2,
                               R"({"accountId":"live-9","id":"live-9","mode":"live","name":"店"})"));
  auto fixed = own_cycle(*second);
  ASSERT_TRUE(fixed.ok) << fixed;
  EXPECT_FALSE(fixed.value.contains("skipped")) << fixed;
  EXPECT_EQ(dialog_skipped(*second), json::array());
  EXPECT_EQ(second->stop(), 0);
}

}  // namespace
}  // namespace tandrel::testing
