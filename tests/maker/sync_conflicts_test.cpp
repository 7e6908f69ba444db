// Listing and settling sync conflicts through the dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "maker/sync_apply.hpp"
#include "maker/sync_records.hpp"
#include "platform/json.hpp"
#include "support/dispatch_env.hpp"

namespace tandrel::testing {
namespace {

using cloud::SyncKey;

const SyncKey kDevice{"rentalDevices", "live-1", "d1"};

json device(const std::string& name) {
  return {{"id", "d1"}, {"accountId", "live-1"}, {"name", name}, {"photoData", "data:image/jpeg;base64,AAAA"}};
}
json remote(std::int64_t version, const json& data, bool deleted = false) {
  json e = {{"kind", "rentalDevices"}, {"accountId", "live-1"}, {"id", "d1"}, {"version", version}, {"deleted", deleted}};
  if (!deleted) e["data"] = data;
  return e;
}

class ConflictTest : public ::testing::Test {
 protected:
  ConflictTest() : env_(true, offline_settings()) {}

  // Agreed at v1 with "甲", edited locally to "乙" and queued, and the cloud
  // now holds `pulled`.
  void conflict_with(const json& pulled, const SyncKey& key = kDevice) {
    env_.with_db([&](Db& db) {
      EXPECT_TRUE(cloud::ensure_sync_tables(db));
      EXPECT_TRUE(cloud::record_cloud_write(db, env_.user(), key, 1, cloud::normalize_sync_record(key.kind, device("甲"))));
      EXPECT_TRUE(put_record(db, key.kind, key.account_id, key.id, device("乙")));
      EXPECT_TRUE(cloud::queue_outbox_payload(db, env_.user(), key,
                                              cloud::payload_text(cloud::normalize_sync_record(key.kind, device("乙")))));
      auto applied = cloud::apply_remote_record(db, env_.user(), pulled);
      EXPECT_TRUE(applied && !*applied) << (applied ? "" : applied.error());
      return 0;
    });
  }
  std::int64_t scalar(const std::string& sql) {
    return env_.with_db([&](Db& db) {
      auto st = db.prepare(sql);
      EXPECT_TRUE(st && *st->step()) << sql;
      return st->column_int(0);
    });
  }
  std::string text(const std::string& sql) {
    return env_.with_db([&](Db& db) {
      auto st = db.prepare(sql);
      EXPECT_TRUE(st && *st->step()) << sql;
      return st->column_text(0);
    });
  }
  ActionResult resolve(const std::string& choice, const SyncKey& key = kDevice) {
    return env_.call("app_sync_resolve",
                     {{"kind", key.kind}, {"accountId", key.account_id}, {"id", key.id}, {"choice", choice}});
  }

  DispatchEnv env_;
};

TEST_F(ConflictTest, InfoListsBothSidesWithoutThumbnails) {
  auto empty = env_.call("app_sync_info");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["conflicts"], json::array());
  EXPECT_TRUE((*empty)["status"].contains("running"));

  conflict_with(remote(2, device("丙")));
  auto info = env_.call("app_sync_info");
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ((*info)["conflicts"].size(), 1u);
  const json& c = (*info)["conflicts"][0];
  EXPECT_EQ(c["kind"], "rentalDevices");
  EXPECT_EQ(c["accountId"], "live-1");
  EXPECT_EQ(c["id"], "d1");
  EXPECT_EQ(c["local"], (json{{"id", "d1"}, {"accountId", "live-1"}, {"name", "乙"}}));
  EXPECT_EQ(c["cloud"], (json{{"id", "d1"}, {"accountId", "live-1"}, {"name", "丙"}}));
  // Only the listing leaves the thumbnails out.
  EXPECT_NE(text("SELECT remote FROM user_sync_conflicts").find("photoData"), std::string::npos);
}

TEST_F(ConflictTest, AtMostOneHundredAreListedAndDamagedOnesStillShow) {
  env_.with_db([&](Db& db) {
    EXPECT_TRUE(cloud::ensure_sync_tables(db));
    for (int i = 0; i < 150; ++i)
      EXPECT_TRUE(cloud::store_conflict(db, env_.user(), SyncKey{"rules", "live-1", "r" + std::to_string(i)}, "{oops"));
    EXPECT_TRUE(cloud::store_conflict(db, "someone-else", SyncKey{"rules", "live-1", "x"}, "{}"));
    return 0;
  });
  auto info = env_.call("app_sync_info");
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ((*info)["conflicts"].size(), 100u);
  for (const auto& c : (*info)["conflicts"]) {
    EXPECT_EQ(c["cloud"], nullptr);
    EXPECT_EQ(c["local"], nullptr);
  }
  EXPECT_EQ(resolve("cloud", SyncKey{"rules", "live-1", "r0"}).error(), "冲突记录无效");
}

TEST_F(ConflictTest, CloudChoiceTakesTheCloudAndDropsTheQueuedChange) {
  conflict_with(remote(2, device("丙")));
  auto r = resolve("cloud");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"ok", true}}));
  EXPECT_EQ((*env_.find("rentalDevices", "live-1", "d1"))["name"], "丙");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sync_conflicts"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sync_outbox"), 0);
  EXPECT_EQ(scalar("SELECT version FROM user_sync_state"), 2);
  EXPECT_EQ(text("SELECT payload FROM user_sync_state"),
            cloud::payload_text(cloud::normalize_sync_record("rentalDevices", device("丙"))));
  // The same conflict settled again from another window.
  EXPECT_EQ(resolve("cloud").error(), "冲突已处理，请刷新");
  EXPECT_EQ(resolve("local").error(), "冲突已处理，请刷新");
}

TEST_F(ConflictTest, LocalChoiceAgreesTheCloudVersionAndKeepsTheRecord) {
  conflict_with(remote(2, device("丙")));
  ASSERT_TRUE(resolve("local"));
  EXPECT_EQ((*env_.find("rentalDevices", "live-1", "d1"))["name"], "乙");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sync_conflicts"), 0);
  EXPECT_EQ(scalar("SELECT version FROM user_sync_state"), 2);
  EXPECT_EQ(text("SELECT payload FROM user_sync_state"),
            cloud::payload_text(cloud::normalize_sync_record("rentalDevices", device("丙"))));
  // The queued local change differs from what was agreed, so it stays queued.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sync_outbox"), 1);
}

TEST_F(ConflictTest, CloudDeletionAgainstALocalEdit) {
  conflict_with(remote(2, json(), true));
  ASSERT_TRUE(resolve("cloud"));
  EXPECT_FALSE(env_.find("rentalDevices", "live-1", "d1").has_value());
  EXPECT_EQ(text("SELECT payload FROM user_sync_state"), "null");
}

TEST_F(ConflictTest, ChecksComeInTheirOrder) {
  conflict_with(remote(2, device("丙")));
  EXPECT_EQ(resolve("Local").error(), "请选择保留哪一端");
  EXPECT_EQ(resolve(" local").error(), "请选择保留哪一端");
  EXPECT_EQ(resolve("local", SyncKey{"rentalDevices", "demo-a", "d1"}).error(), "云端记录类型或编号无效");
  EXPECT_EQ(resolve("local", SyncKey{"staff", "live-1", "d1"}).error(), "云端记录类型或编号无效");
  EXPECT_EQ(resolve("local", SyncKey{"rentalDevices", "live-1", "other"}).error(), "冲突已处理，请刷新");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sync_conflicts"), 1);
}

TEST_F(ConflictTest, AFailedCloudChoiceLeavesBothSidesAsTheyWere) {
  conflict_with(remote(2, device("丙")));
  // The stored element now names another record in its data: applying it fails.
  env_.with_db([](Db& db) {
    return db.exec("UPDATE user_sync_conflicts SET remote=json_set(remote,'$.data.id','d9')").has_value();
  });
  EXPECT_EQ(resolve("cloud").error(), "云端记录身份不一致");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sync_conflicts"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sync_outbox"), 1);
  EXPECT_EQ(scalar("SELECT version FROM user_sync_state"), 1);
  EXPECT_EQ((*env_.find("rentalDevices", "live-1", "d1"))["name"], "乙");
  // A version that is not an integer cannot be settled.
  env_.with_db([](Db& db) {
    return db.exec("UPDATE user_sync_conflicts SET remote=json_set(remote,'$.version','2')").has_value();
  });
  EXPECT_EQ(resolve("local").error(), "冲突版本无效");
}

}  // namespace
}  // namespace tandrel::testing
