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

TEST(SyncSkippedHarness, ARefusedRecordIsReportedToTheDialogAndTheLogAndTheSyncGoesOn) {
  BackendProcess backend({"--auto-approve", "local-user"});
  // Only the cycles this test starts, after the loop's first one.
  Harness h(json{{"backendBaseUrl", backend.base_url()}, {"syncIntervalMs", 3'600'000}});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  ASSERT_TRUE(h.call("app_auth_start", json::object()).ok);
  bool connected = false;
  for (int i = 0; i < 10 && !connected; ++i) {
    auto polled = h.call("app_auth_poll", {{"callback", false}});
    ASSERT_TRUE(polled.ok) << polled;
    connected = polled.value["connected"] == true;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(own_cycle(h).ok);

  // A demo shop stored behind the backend's routes, then a good rule after it.
  {
    auto db = backend::Database::open(backend.data_dir());
    ASSERT_TRUE(db) << db.error();
    auto put = [&](const char* kind, const char* id, const char* data) {
      return (*db)->with([&](Db& d) {
        auto seq = d.prepare(
            "INSERT INTO sync_sequence VALUES('local-user',1) ON CONFLICT(user_id) DO UPDATE SET seq=seq+1");
        if (!seq || !seq->run()) return false;
        auto st = d.prepare(
            "INSERT INTO sync_records SELECT 'local-user',?1,'live-9',?2,1,0,?3,seq FROM sync_sequence WHERE "
            "user_id='local-user'");
        return st && st->bind(1, kind).bind(2, id).bind(3, data).run().has_value();
      });
    };
    ASSERT_TRUE(put("accounts", "live-9", R"({"accountId":"live-9","id":"live-9","mode":"demo","name":"店"})"));
    ASSERT_TRUE(put("rules", "r1", R"({"accountId":"live-9","id":"r1","name":"云端规则"})"));
  }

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
  bool rule_pulled = false;
  for (const auto& r : snapshot.value["rules"]) rule_pulled = rule_pulled || r["id"] == "r1";
  EXPECT_TRUE(rule_pulled);
  const json& logs = snapshot.value["logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0]["accountId"], "");
  EXPECT_EQ(logs[0]["action"], "云端同步");
  EXPECT_EQ(logs[0]["detail"], "1 条记录未同步：accounts live-9/live-9（云端店铺模式无效）");

  // The next cycle is past the record and succeeds without it.
  auto next = own_cycle(h);
  ASSERT_TRUE(next.ok) << next;
  EXPECT_FALSE(next.value.contains("skipped")) << next;
  // The account dialog still names it: opening the dialog starts a quiet
  // cycle, and the record is no less unsynced for having been passed.
  auto still = h.call("app_sync_info", json::object());
  ASSERT_TRUE(still.ok) << still;
  EXPECT_EQ(still.value["status"]["report"]["skipped"], skipped) << still;
  EXPECT_EQ(h.stop(), 0);
}

}  // namespace
}  // namespace tandrel::testing
