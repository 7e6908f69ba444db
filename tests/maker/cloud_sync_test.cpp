// The cloud sync end to end: data folders signed in to the real backend on a
// loopback port, with the fault proxy in front where a test needs a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "app/startup.hpp"
#include "fakes/fault_proxy.hpp"
#include "maker/cloud.hpp"
#include "maker/sync_records.hpp"
#include "maker/telemetry.hpp"
#include "platform/json.hpp"
#include "support/cloud_device.hpp"
#include "support/local_backend.hpp"

namespace tandrel::testing {
namespace {

using fakes::Fault;
using fakes::RecordedRequest;

constexpr std::string_view kNetwork = "网络暂不可用，数据已保留，联网后自动重试";

json shop(const std::string& id, const std::string& mode = "live") {
  return {{"id", id}, {"accountId", id}, {"name", "店" + id}, {"mode", mode}, {"status", "online"}};
}
json rule(const std::string& shop_id, const std::string& id, const std::string& name) {
  return {{"id", id},         {"accountId", shop_id}, {"name", name},     {"keywords", {"价格"}},
          {"reply", "私聊"}, {"enabled", true},      {"matchMode", "any"}, {"priority", 0}};
}

std::int64_t scalar(DispatchEnv& env, const std::string& sql) {
  return env.with_db([&](Db& db) -> std::int64_t {
    auto st = db.prepare(sql);
    if (!st) return -1;
    auto row = st->step();
    if (!row || !*row) return -1;
    return st->column_int(0);
  });
}

// "METHOD target" of each request from index `from` on.
std::vector<std::string> lines_of(const std::vector<RecordedRequest>& requests, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].method + " " + requests[i].target);
  return out;
}

json rules_of(DispatchEnv& env) {
  auto snap = env.call("snapshot");
  EXPECT_TRUE(snap) << snap.error();
  json out = json::object();
  for (const auto& r : (*snap)["rules"]) out[r["id"].get<std::string>()] = r["name"];
  return out;
}

class CloudSync : public ::testing::Test {
 protected:
  CloudSync() : proxy_(backend_.base_url()) {
    session_ = backend_session(backend_.backend(), backend_.base_url(), "user-7");
  }
  std::unique_ptr<DispatchEnv> device() {
    return std::make_unique<DispatchEnv>(session_, backend_settings(proxy_.base_url()));
  }
  // A device holding one live shop with the given rules, synced once.
  std::unique_ptr<DispatchEnv> synced_device(const std::vector<std::pair<std::string, std::string>>& rules) {
    auto d = device();
    d->put("accounts", "live-1", "live-1", shop("live-1"));
    for (const auto& [id, name] : rules) d->put("rules", "live-1", id, rule("live-1", id, name));
    auto r = cloud_cycle(*d);
    EXPECT_TRUE(r) << r.error();
    return d;
  }
  json backend_pull(std::int64_t after = 0) {
    return BackendClient(backend_.base_url()).get("/v1/sync?after=" + std::to_string(after), session_.token).json_body();
  }

  LocalBackend backend_;
  fakes::FaultProxy proxy_;
  SeededSession session_;
};

TEST_F(CloudSync, FirstCycleUploadsInKeyOrderThenOnlyRealChangesGoOut) {
  auto a = device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  a->put("rules", "live-1", "r2", rule("live-1", "r2", "二"));
  a->put("rules", "live-1", "r1", rule("live-1", "r1", "一"));
  a->put("accounts", "demo-a", "demo-a", shop("demo-a", "demo"));
  a->put("rules", "demo-a", "r9", rule("demo-a", "r9", "演示"));

  auto first = cloud_cycle(*a);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (json{{"conflicts", 0}, {"downloaded", 0}, {"uploaded", 3}}));
  auto requests = proxy_.requests();
  // The shop goes out before its records; the records of one batch are in
  // flight together, so they may arrive in any order.
  auto lines = lines_of(requests);
  ASSERT_EQ(lines.size(), 5u);
  std::sort(lines.begin() + 3, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /v1/me", "GET /v1/sync?after=0&limit=200",
                                                          "PUT /v1/accounts/live-1/accounts/live-1",
                                                          "PUT /v1/accounts/live-1/rules/r1",
                                                          "PUT /v1/accounts/live-1/rules/r2"}));
  EXPECT_EQ(requests[2].body,
            R"({"data":{"accountId":"live-1","id":"live-1","mode":"live","name":"店live-1"},"expectedVersion":0})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + session_.token);
    EXPECT_EQ(r.raw.find("demo-"), std::string::npos) << r.raw;
  }

  // Nothing changed on either side: nothing goes out.
  std::size_t mark = proxy_.request_count();
  auto second = cloud_cycle(*a);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (json{{"conflicts", 0}, {"downloaded", 0}, {"uploaded", 0}}));
  EXPECT_EQ(lines_of(proxy_.requests(), mark),
            (std::vector<std::string>{"GET /v1/me", "GET /v1/sync?after=0&limit=200"}));

  // A field that never travels (the shop's status) changed: still nothing.
  json changed = shop("live-1");
  changed["status"] = "expired";
  a->put("accounts", "live-1", "live-1", changed);
  mark = proxy_.request_count();
  ASSERT_EQ((*cloud_cycle(*a))["uploaded"], 0);
  for (const auto& line : lines_of(proxy_.requests(), mark)) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;

  // A deleted rule goes out as a deletion against its agreed version.
  a->with_db([](Db& db) { return delete_record(db, "rules", "live-1", "r1").has_value(); });
  mark = proxy_.request_count();
  ASSERT_EQ((*cloud_cycle(*a))["uploaded"], 1);
  auto deletes = proxy_.requests();
  ASSERT_EQ(lines_of(deletes, mark).back(), "DELETE /v1/accounts/live-1/rules/r1");
  EXPECT_EQ(deletes.back().body, R"({"data":null,"expectedVersion":1})");
  EXPECT_EQ(deletes.back().header("Content-Type"), "application/json");
}

TEST_F(CloudSync, ReportedFaultsChangeNothingThatWasNotConfirmed) {
  struct Case {
    const char* name;
    std::string method, path;
    Fault fault;
    std::string error;
  };
  const std::string put_shop = "/v1/accounts/live-1/accounts/live-1";
  const Case cases[] = {
      {"other user", "GET", "/v1/me", Fault::with_body(R"({"user":{"id":"someone"}})"), "云端身份校验失败"},
      {"revoked", "GET", "/v1/me", Fault::with_status(401), "登录已过期或撤销，请重新登录"},
      {"offline", "GET", "/v1/me", Fault::dropped(), std::string(kNetwork)},
      {"no progress", "GET", "/v1/sync", Fault::with_body(R"({"records":[],"nextCursor":0,"hasMore":true})"),
       "云端分页未前进"},
      {"float cursor", "GET", "/v1/sync", Fault::with_body(R"({"records":[],"nextCursor":12.0,"hasMore":false})"),
       "云端游标无效"},
      {"text cursor", "GET", "/v1/sync", Fault::with_body(R"({"records":[],"nextCursor":"12","hasMore":false})"),
       "云端游标无效"},
      {"records not a list", "GET", "/v1/sync", Fault::with_body(R"({"records":{},"nextCursor":1,"hasMore":false})"),
       "云端同步响应无效"},
      {"paging not a flag", "GET", "/v1/sync", Fault::with_body(R"({"records":[],"nextCursor":1,"hasMore":1})"),
       "云端分页无效"},
      {"pull refused", "GET", "/v1/sync", Fault::with_status(500, R"({"error":"x"})"), "读取云端失败（500）"},
      {"pull not JSON", "GET", "/v1/sync", Fault::with_body("<html>"), "云端响应无效"},
      {"newer in the cloud", "PUT", put_shop, Fault::with_status(409, R"({"error":"conflict"})"),
       "云端有新修改，正在重新核对；两端数据均已保留"},
      {"409 without a body", "PUT", put_shop, Fault::with_status(409, ""), "云端响应无效"},
      {"202", "PUT", put_shop, Fault::with_status(202, "{}"), "保存云端失败（202）"},
      {"204", "PUT", put_shop, Fault::with_status(204, ""), "云端响应无效"},
      {"version as text", "PUT", put_shop, Fault::with_body(R"({"record":{"version":"2"}})"), "云端版本无效"},
      {"push lost", "PUT", put_shop, Fault::dropped(), std::string(kNetwork)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = device();
    d->put("accounts", "live-1", "live-1", shop("live-1"));
    proxy_.clear();
    proxy_.script(c.method, c.path, c.fault);
    auto r = cloud_cycle(*d);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), c.error);
    auto status = cloud::cloud_status_json(d->app().state<cloud::Backup>());
    EXPECT_EQ(status, (json{{"configured", true}, {"running", false}, {"error", c.error}}));
    // Nothing agreed, the cursor where it was; a push that went out stays queued.
    EXPECT_LE(scalar(*d, "SELECT count(*) FROM user_sync_state"), 0);
    EXPECT_LE(scalar(*d, "SELECT count(*) FROM user_sync_cursor WHERE cursor>0"), 0);
    if (c.path == "/v1/me") {
      // Refused before the sync tables were even made.
      EXPECT_EQ(scalar(*d, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'user_sync_%'"), 0);
    } else {
      EXPECT_EQ(scalar(*d, "SELECT count(*) FROM user_sync_outbox"), c.method == "PUT" ? 1 : 0);
    }
  }
}

TEST_F(CloudSync, APageSkipsKindsThatAreNotSyncedAndStoresItsCursor) {
  auto a = device();
  const json page = {{"records",
                      {{{"kind", "accounts"},
                        {"accountId", "live-1"},
                        {"id", "live-1"},
                        {"version", 2},
                        {"data", {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "店"}, {"mode", "live"}}}},
                       {{"kind", "staff"}, {"accountId", "live-1"}, {"id", "s1"}, {"version", 1}, {"data", {}}},
                       {{"kind", "rules"},
                        {"accountId", "live-1"},
                        {"id", "r1"},
                        {"version", 4},
                        {"deleted", false},
                        {"data", rule("live-1", "r1", "云端")}}}},
                     {"nextCursor", 40},
                     {"hasMore", false}};
  proxy_.script("GET", "/v1/sync", Fault::with_body(page.dump()));
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"conflicts", 0}, {"downloaded", 2}, {"uploaded", 0}}));
  EXPECT_EQ(scalar(*a, "SELECT cursor FROM user_sync_cursor"), 40);
  EXPECT_EQ(scalar(*a, "SELECT version FROM user_sync_state WHERE id='r1'"), 4);
  EXPECT_FALSE(a->find("staff", "live-1", "s1").has_value());
  // The next pull asks from there.
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_EQ(proxy_.requests_to("/v1/sync").back().target, "/v1/sync?after=40&limit=200");
}

TEST_F(CloudSync, RecordsOfAShopThisMachineNeverHeldAreNotDeleted) {
  // Another machine could not push its shop record, only the shop's rules.
  BackendClient direct(backend_.base_url());
  json body = {{"data", rule("live-1", "r1", "孤立")}, {"expectedVersion", 0}};
  ASSERT_EQ(direct.call("PUT", "/v1/accounts/live-1/rules/r1", body.dump(), session_.token).status, 201);
  auto a = device();
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"conflicts", 0}, {"downloaded", 1}, {"uploaded", 0}}));
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_TRUE(proxy_.requests_to("/v1/accounts/live-1/rules/r1").empty());
  EXPECT_EQ(backend_pull()["records"][0]["deleted"], false);
}

TEST_F(CloudSync, PulledRecordsReachTheSnapshotAndTheWindows) {
  auto b = synced_device({{"r1", "来自另一台"}});
  auto a = device();
  a->take_lines();
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"conflicts", 0}, {"downloaded", 2}, {"uploaded", 0}}));
  EXPECT_EQ(rules_of(*a), (json{{"r1", "来自另一台"}}));
  // Never logged in on this machine.
  EXPECT_EQ((*a->find("accounts", "live-1", "live-1"))["status"], "unverified");

  auto lines = a->take_lines();
  auto changed = DispatchEnv::events(lines, "workspace-changed");
  EXPECT_TRUE(std::any_of(changed.begin(), changed.end(),
                          [](const json& e) { return e["payload"] == json{{"source", "cloud"}}; }));
  auto status = DispatchEnv::events(lines, "cloud-backup-changed");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back()["payload"]["report"], *r);
  EXPECT_EQ(status.back()["payload"]["running"], false);
}

TEST_F(CloudSync, AnUnpushedEditMeetingAnotherBecomesOneConflictAndIsKept) {
  auto a = synced_device({{"r1", "原"}, {"r2", "原"}});
  auto b = device();
  ASSERT_TRUE(cloud_cycle(*b));
  b->put("rules", "live-1", "r1", rule("live-1", "r1", "乙改"));
  b->put("rules", "live-1", "r2", rule("live-1", "r2", "乙改"));
  ASSERT_TRUE(cloud_cycle(*b));

  a->put("rules", "live-1", "r1", rule("live-1", "r1", "甲改"));
  a->put("rules", "live-1", "r2", rule("live-1", "r2", "甲改"));
  std::size_t mark = proxy_.request_count();
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"conflicts", 2}, {"downloaded", 0}, {"uploaded", 0}}));
  EXPECT_EQ(rules_of(*a), (json{{"r1", "甲改"}, {"r2", "甲改"}}));
  for (const auto& line : lines_of(proxy_.requests(), mark)) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;

  auto info = a->call("app_sync_info");
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ((*info)["conflicts"].size(), 2u);
  EXPECT_EQ((*info)["conflicts"][0]["cloud"]["name"], "乙改");
  EXPECT_EQ((*info)["conflicts"][0]["local"]["name"], "甲改");

  // Keep this machine's r1, take the cloud's r2.
  mark = proxy_.request_count();
  ASSERT_TRUE(a->call("app_sync_resolve", {{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r1"}, {"choice", "local"}}));
  ASSERT_TRUE(a->call("app_sync_resolve", {{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r2"}, {"choice", "cloud"}}));
  ASSERT_TRUE(cycles_settled(*a));
  auto after = cloud_cycle(*a);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["conflicts"], 0);
  // The kept local side went out once (with the one-shot sync after the
  // resolve or with this cycle), against the cloud's version; r2 did not.
  std::vector<std::string> puts;
  auto requests = proxy_.requests();
  for (std::size_t i = mark; i < requests.size(); ++i)
    if (requests[i].method == "PUT") puts.push_back(requests[i].target + " " + requests[i].body);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].substr(0, puts[0].find(' ')), "/v1/accounts/live-1/rules/r1");
  EXPECT_NE(puts[0].find(R"("expectedVersion":2})"), std::string::npos) << puts[0];
  EXPECT_EQ(rules_of(*a), (json{{"r1", "甲改"}, {"r2", "乙改"}}));
  ASSERT_TRUE(cloud_cycle(*b));
  EXPECT_EQ(rules_of(*b), (json{{"r1", "甲改"}, {"r2", "乙改"}}));
}

TEST_F(CloudSync, APushWhoseReplyWasLostIsRecognisedOnThePull) {
  auto a = device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  a->put("rules", "live-1", "r1", rule("live-1", "r1", "一"));
  proxy_.script("PUT", "/v1/accounts/live-1/rules/r1", Fault::lost_reply());
  auto lost = cloud_cycle(*a);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), kNetwork);
  EXPECT_EQ(scalar(*a, "SELECT count(*) FROM user_sync_outbox"), 1);
  EXPECT_EQ(backend_pull()["records"].size(), 2u);  // the backend has it

  std::size_t mark = proxy_.request_count();
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"conflicts", 0}, {"downloaded", 0}, {"uploaded", 0}}));
  EXPECT_EQ(scalar(*a, "SELECT count(*) FROM user_sync_outbox"), 0);
  EXPECT_EQ(scalar(*a, "SELECT version FROM user_sync_state WHERE id='r1'"), 1);
  for (const auto& line : lines_of(proxy_.requests(), mark)) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
}

TEST_F(CloudSync, TwoMachinesConvergeAndEveryConcurrentEditIsOneConflict) {
  auto a = synced_device({{"r1", "原"}, {"r2", "原"}, {"r3", "原"}, {"r5", "原"}});
  auto b = device();
  ASSERT_EQ((*cloud_cycle(*b))["downloaded"], 5);

  // Each side edits; r3 on both, r5 deleted on one side and edited on the other.
  a->put("rules", "live-1", "r1", rule("live-1", "r1", "甲改"));
  a->put("rules", "live-1", "r3", rule("live-1", "r3", "甲改"));
  a->with_db([](Db& db) { return delete_record(db, "rules", "live-1", "r5").has_value(); });
  a->put("quickReplies", "live-1", "q1", {{"id", "q1"}, {"accountId", "live-1"}, {"name", "问候"}, {"text", "你好"}});
  b->put("rules", "live-1", "r2", rule("live-1", "r2", "乙改"));
  b->put("rules", "live-1", "r3", rule("live-1", "r3", "乙改"));
  b->put("rules", "live-1", "r5", rule("live-1", "r5", "乙改"));
  b->put("rules", "live-1", "r4", rule("live-1", "r4", "乙新"));

  ASSERT_TRUE(cloud_cycle(*a));
  auto rb = cloud_cycle(*b);
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ((*rb)["conflicts"], 2);  // r3 and r5
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_EQ(scalar(*a, "SELECT count(*) FROM user_sync_conflicts"), 0);

  // B settles: keeps its r3, takes the deletion of r5.
  ASSERT_TRUE(b->call("app_sync_resolve", {{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r3"}, {"choice", "local"}}));
  ASSERT_TRUE(b->call("app_sync_resolve", {{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r5"}, {"choice", "cloud"}}));
  ASSERT_TRUE(cycles_settled(*b));
  ASSERT_TRUE(cloud_cycle(*b));
  ASSERT_TRUE(cloud_cycle(*a));
  ASSERT_TRUE(cloud_cycle(*b));

  const json expected = {{"r1", "甲改"}, {"r2", "乙改"}, {"r3", "乙改"}, {"r4", "乙新"}};
  EXPECT_EQ(rules_of(*a), expected);
  EXPECT_EQ(rules_of(*b), expected);
  auto forms = [](DispatchEnv& d) {
    return d.with_db([](Db& db) {
      auto snap = cloud::local_sync_snapshot(db);
      EXPECT_TRUE(snap);
      std::map<std::string, std::string> out;
      for (const auto& [kind, form] : *snap) out[kind + "/" + json_str(form, "id")] = jsonutil::canonical(form);
      return out;
    });
  };
  EXPECT_EQ(forms(*a), forms(*b));
  for (auto* d : {a.get(), b.get()}) {
    EXPECT_EQ(scalar(*d, "SELECT count(*) FROM user_sync_conflicts"), 0);
    EXPECT_EQ(scalar(*d, "SELECT count(*) FROM user_sync_outbox"), 0);
  }
}

TEST_F(CloudSync, RemovingAShopDeletesItAndItsRecordsInTheCloud) {
  auto a = synced_device({{"r1", "一"}, {"r2", "二"}});
  ASSERT_TRUE(cloud_cycle(*a));
  auto removed = a->call("account_remove", {{"accountId", "live-1"}});
  ASSERT_TRUE(removed) << removed.error();
  ASSERT_TRUE(cycles_settled(*a));
  ASSERT_TRUE(cloud_cycle(*a));
  json feed = backend_pull();
  ASSERT_EQ(feed["records"].size(), 3u);
  for (const auto& r : feed["records"]) EXPECT_EQ(r["deleted"], true) << r;
  // Another machine follows.
  auto b = device();
  ASSERT_TRUE(cloud_cycle(*b));
  EXPECT_FALSE(b->find("accounts", "live-1", "live-1").has_value());
  EXPECT_EQ(rules_of(*b), json::object());
}

TEST_F(CloudSync, SignOutIsPrecededByOneCycle) {
  auto a = device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  ASSERT_TRUE(a->call("app_event", {{"name", "page_home"}}));
  (void)a->call("app_auth_logout");
  // The last change and the queued event left while the session still held.
  EXPECT_EQ(proxy_.requests_to("/v1/accounts/live-1/accounts/live-1").size(), 1u);
  EXPECT_EQ(proxy_.requests_to("/v1/events").size(), 1u);
}

TEST_F(CloudSync, RecordsThatCanNeverGoOutAreReportedAndTheRestSyncs) {
  auto a = device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  a->put("rules", "live-1", "bad id", rule("live-1", "bad id", "空格"));
  a->put("quickReplies", "live-1", "q1",
         {{"id", "q1"}, {"accountId", "live-1"}, {"name", "长"}, {"text", std::string(70'000, 'x')}});
  a->put("rules", "live-1", "r1", rule("live-1", "r1", "一"));
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["uploaded"], 2);
  EXPECT_EQ((*r)["skipped"],
            (json{{{"kind", "quickReplies"}, {"accountId", "live-1"}, {"id", "q1"},
                   {"error", "quickReplies 数据过大，已保留在本机"}},
                  {{"kind", "rules"}, {"accountId", "live-1"}, {"id", "bad id"}, {"error", "业务记录编号无效"}}}));
  EXPECT_EQ(scalar(*a, "SELECT count(*) FROM user_sync_outbox"), 0);
  EXPECT_TRUE(a->find("quickReplies", "live-1", "q1").has_value());
}

// Records the program refuses for what they are, stored straight into the
// backend's database (its routes refuse them now): each is skipped and
// reported once, and the rest of its page, the pushes and later runs go on.
TEST_F(CloudSync, RecordsRefusedOnThePullAreSkippedAndTheRestSyncs) {
  auto b = device();
  b->put("accounts", "live-1", "live-1", shop("live-1"));
  b->put("rules", "live-1", "r1", rule("live-1", "r1", "一"));
  ASSERT_TRUE(cloud_cycle(*b));
  const std::string user = session_.user_id;
  backend_.backend().context().db().with([&](Db& db) {
    // The shop turns into a demo shop in place; a rule whose data names
    // another record comes next in the feed.
    auto st = db.prepare("UPDATE sync_records SET data=?2 WHERE user_id=?1 AND kind='accounts'");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, user).bind(2, R"({"accountId":"live-1","id":"live-1","mode":"demo","name":"店"})").run());
    auto next = db.prepare("UPDATE sync_sequence SET seq=seq+1 WHERE user_id=?1");
    EXPECT_TRUE(next && next->bind(1, user).run());
    auto bad = db.prepare(
        "INSERT INTO sync_records SELECT ?1,'rules','live-1','r9',1,0,'{\"accountId\":\"live-1\",\"id\":\"r8\"}',seq "
        "FROM sync_sequence WHERE user_id=?1");
    EXPECT_TRUE(bad && bad->bind(1, user).run());
    return 0;
  });
  // A good record follows the bad ones in the same page.
  b->put("rules", "live-1", "r2", rule("live-1", "r2", "二"));
  ASSERT_TRUE(cloud_cycle(*b));
  ASSERT_EQ(backend_pull()["records"].size(), 4u);

  auto a = device();
  a->put("accounts", "live-2", "live-2", shop("live-2"));
  a->put("rules", "live-2", "q1", rule("live-2", "q1", "本机"));
  std::size_t mark = proxy_.request_count();
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  const json skipped = {
      {{"kind", "accounts"}, {"accountId", "live-1"}, {"id", "live-1"}, {"error", "云端店铺模式无效"}},
      {{"kind", "rules"}, {"accountId", "live-1"}, {"id", "r9"}, {"error", "云端记录身份不一致"}}};
  EXPECT_EQ(*r, (json{{"conflicts", 0}, {"downloaded", 2}, {"uploaded", 2}, {"skipped", skipped}}));
  EXPECT_FALSE(a->find("accounts", "live-1", "live-1").has_value());
  EXPECT_FALSE(a->find("rules", "live-1", "r9").has_value());
  EXPECT_EQ(rules_of(*a), (json{{"q1", "本机"}, {"r1", "一"}, {"r2", "二"}}));
  EXPECT_EQ(scalar(*a, "SELECT cursor FROM user_sync_cursor"), 4);
  auto requests = lines_of(proxy_.requests(), mark);
  EXPECT_NE(std::find(requests.begin(), requests.end(), "PUT /v1/accounts/live-2/rules/q1"), requests.end());

  // The cycle's one row in the operation log, for the whole workspace.
  auto logs = (*a->call("snapshot"))["logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0]["accountId"], "");
  EXPECT_EQ(logs[0]["action"], "云端同步");
  EXPECT_EQ(logs[0]["status"], "failed");
  EXPECT_EQ(logs[0]["detail"],
            "2 条记录未同步：accounts live-1/live-1（云端店铺模式无效）；rules live-1/r9（云端记录身份不一致）");
  // The status the account dialog reads carries the list.
  auto info = a->call("app_sync_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["status"]["report"]["skipped"], skipped);

  // The next run starts past them and is not held up again, yet names them
  // while they stand.
  auto again = cloud_cycle(*a);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (json{{"conflicts", 0}, {"downloaded", 0}, {"uploaded", 0}, {"skipped", skipped}}));
  EXPECT_EQ(proxy_.requests_to("/v1/sync").back().target, "/v1/sync?after=4&limit=200");
}

// A record the push can never send is met by every cycle: it is logged once
// until something else is logged in between.
TEST_F(CloudSync, ARecordLeftOutEveryCycleIsLoggedOnceUntilTheLogMovesOn) {
  auto a = device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  a->put("rules", "live-1", "bad id", rule("live-1", "bad id", "空格"));
  auto cloud_rows = [&] { return scalar(*a, "SELECT count(*) FROM audit WHERE action='云端同步'"); };
  ASSERT_TRUE(cloud_cycle(*a));
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_EQ(cloud_rows(), 1);
  a->with_db([](Db& db) { return append_audit(db, "live-1", "其他操作", "success", "").has_value(); });
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_EQ(cloud_rows(), 2);
}

std::vector<json> queued_events(DispatchEnv& env) {
  return env.with_db([](Db& db) {
    std::vector<json> out;
    auto st = db.prepare("SELECT body FROM operation_outbox ORDER BY rowid");
    if (!st) return out;
    while (*st->step()) out.push_back(json::parse(st->column_text(0)));
    return out;
  });
}

bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(CloudSync, ATrackedActionsEventGoesOutWithTheNextCycle) {
  auto a = device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  json payload = rule("live-1", "r1", "价格");
  ASSERT_TRUE(a->call("rule_save", payload));
  // The action's own background cycle delivers it.
  ASSERT_TRUE(wait_until([&] { return !proxy_.requests_to("/v1/events").empty(); }));
  ASSERT_TRUE(cycles_settled(*a));
  auto posts = proxy_.requests_to("/v1/events");
  ASSERT_EQ(posts.size(), 1u);
  json body = json::parse(posts[0].body);
  ASSERT_EQ(body["events"].size(), 1u);
  json event = body["events"][0];
  EXPECT_EQ(event["action"], "rule_save");
  EXPECT_EQ(event["outcome"], "success");
  EXPECT_EQ(event["accountId"], "live-1");
  EXPECT_EQ(event["appVersion"], "0.1.2");
  EXPECT_EQ(event["targetId"], nullptr);
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "action", "appVersion", "durationMs", "id", "occurredAt",
                                            "outcome", "targetId"}));
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + session_.token);
  EXPECT_TRUE(queued_events(*a).empty());
  EXPECT_EQ(*backend_.backend().context().events().count(session_.user_id), 1);
}

TEST_F(CloudSync, OnlyAcceptedEventsLeaveTheQueue) {
  auto a = device();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->call("app_event", {{"name", "page_home"}}));
  auto before = queued_events(*a);
  ASSERT_EQ(before.size(), 3u);
  const std::string first = before[0]["id"];
  proxy_.script("POST", "/v1/events", Fault::with_body(json{{"accepted", {first, 7}}}.dump()));
  ASSERT_TRUE(cloud_cycle(*a));
  auto after = queued_events(*a);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["id"], before[1]["id"]);
  // A refused delivery deletes nothing and does not touch the sync's result.
  proxy_.script("POST", "/v1/events", Fault::with_status(503, "{}"));
  auto r = cloud_cycle(*a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(queued_events(*a).size(), 2u);
  // The next delivery sends the same ids again.
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_TRUE(queued_events(*a).empty());
  auto posts = proxy_.requests_to("/v1/events");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(json::parse(posts[2].body)["events"][0]["id"], before[1]["id"]);
}

// An event the backend can never take (queued before the program kept to the
// backend's limits, or damaged in the store) leaves the queue with its batch
// instead of holding every later event back.
TEST_F(CloudSync, RefusedEventsAreDroppedAndTheRestAreStored) {
  auto a = device();
  ASSERT_TRUE(a->call("app_event", {{"name", "page_home"}}));
  a->with_db([](Db& db) {
    json bad = {{"id", "bad-1"}, {"action", "rule_save"}, {"outcome", "success"}, {"durationMs", 1},
                {"accountId", std::string(300, 'x')}, {"appVersion", "0.1.2"}, {"occurredAt", 1}, {"targetId", nullptr}};
    auto st = db.prepare("INSERT INTO operation_outbox VALUES('user-7','bad-1',?1)");
    return st && st->bind(1, jsonutil::canonical(bad)).run().has_value();
  });
  ASSERT_TRUE(a->call("app_event", {{"name", "page_items"}}));
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_TRUE(queued_events(*a).empty());
  auto posts = proxy_.requests_to("/v1/events");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["events"].size(), 3u);
  EXPECT_EQ(*backend_.backend().context().events().count(session_.user_id), 2);
  // A refusal the reply names is dropped even when nothing is accepted.
  ASSERT_TRUE(a->call("app_event", {{"name", "page_rules"}}));
  const std::string id = queued_events(*a)[0]["id"];
  proxy_.script("POST", "/v1/events", Fault::with_body(json{{"accepted", json::array()}, {"refused", {id}}}.dump()));
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_TRUE(queued_events(*a).empty());
}

// A shop id longer than the backend takes is left out of the event, so the
// event itself is never refused.
TEST_F(CloudSync, AnOverlongShopIdIsLeftOutOfTheEvent) {
  auto a = device();
  const std::string long_id(201, 's');
  ASSERT_TRUE(telemetry::record_operation_event(a->state(), session_.user_id, "rule_save", true, 1, long_id, std::nullopt));
  ASSERT_TRUE(telemetry::record_operation_event(a->state(), session_.user_id, "rule_save", true, 1, long_id.substr(1),
                                                std::nullopt));
  auto events = queued_events(*a);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["accountId"], nullptr);
  EXPECT_EQ(events[1]["accountId"], long_id.substr(1));
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_TRUE(queued_events(*a).empty());
  EXPECT_EQ(*backend_.backend().context().events().count(session_.user_id), 2);
}

TEST_F(CloudSync, EventsGoInBatchesOfFifty) {
  auto a = device();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(a->call("app_event", {{"name", "page_chat"}}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cloud_cycle(*a));
  std::vector<std::size_t> sizes;
  for (const auto& post : proxy_.requests_to("/v1/events")) sizes.push_back(json::parse(post.body)["events"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_TRUE(queued_events(*a).empty());
  EXPECT_EQ(*backend_.backend().context().events().count(session_.user_id), 120);
}

TEST_F(CloudSync, UnreadableEventsAreDroppedInsteadOfBlockingTheQueue) {
  auto a = device();
  ASSERT_TRUE(a->call("app_event", {{"name", "page_rules"}}));
  a->with_db([](Db& db) {
    return db.exec("INSERT INTO operation_outbox VALUES('user-7','broken','{not json')").has_value();
  });
  ASSERT_TRUE(a->call("app_event", {{"name", "page_items"}}));
  ASSERT_TRUE(cloud_cycle(*a));
  EXPECT_TRUE(queued_events(*a).empty());
  auto posts = proxy_.requests_to("/v1/events");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["events"].size(), 2u);
}

TEST_F(CloudSync, CyclesNeverOverlapAndTheStatusFollowsThem) {
  auto a = device();
  auto& backup = a->app().state<cloud::Backup>();
  // Long enough that the second call surely comes while the first cycle runs.
  proxy_.script("GET", "/v1/me", Fault::delayed(std::chrono::milliseconds(3000)));
  auto slow = std::async(std::launch::async, [&] { return a->call("cloud_backup"); });
  ASSERT_TRUE(wait_until([&] { return backup.run_held(); }));
  auto refused = a->call("cloud_backup");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "正在同步");
  EXPECT_EQ(cloud::cloud_status_json(backup)["running"], true);
  auto done = slow.get();
  ASSERT_TRUE(done) << done.error();

  json ok = cloud::cloud_status_json(backup);
  EXPECT_EQ(ok["running"], false);
  EXPECT_EQ(ok["error"], "");
  EXPECT_EQ(ok["report"], *done);
  ASSERT_TRUE(ok["lastSuccessAt"].is_number_integer());

  // A failed cycle keeps the last success and shows its text.
  proxy_.script("GET", "/v1/me", Fault::dropped());
  ASSERT_FALSE(a->call("cloud_backup"));
  json failed = cloud::cloud_status_json(backup);
  EXPECT_EQ(failed["error"], kNetwork);
  EXPECT_EQ(failed["lastSuccessAt"], ok["lastSuccessAt"]);
  EXPECT_EQ(failed["report"], ok["report"]);
  EXPECT_EQ(failed["configured"], true);

  // Signed out: nothing to do, and the status starts over.
  ASSERT_TRUE(product_auth::clear_product_session(a->state().store()));
  auto sync = cloud::sync_cycle(backup, a->state(), a->app().runtime(), proxy_.base_url());
  std::promise<ActionResult> result;
  a->app().runtime().spawn([](auto task, std::promise<ActionResult>& out) -> Task<void> {
    out.set_value(co_await std::move(task));
  }(std::move(sync), result));
  auto skipped = result.get_future().get();
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, (json{{"skipped", true}}));
  EXPECT_EQ(cloud::cloud_status_json(backup), (json{{"configured", false}, {"error", ""}, {"running", false}}));
}

TEST_F(CloudSync, TheLoopRunsAtOnceAndThenOnItsInterval) {
  Settings settings = backend_settings(proxy_.base_url());
  settings.sync_interval_ms = 150;
  DispatchEnv a(session_, settings);
  a.take_lines();
  cloud::spawn_cloud_loop(a.app());
  ASSERT_TRUE(wait_until([&] { return proxy_.requests_to("/v1/me").size() >= 3; }));
  ASSERT_TRUE(wait_until([&] { return DispatchEnv::events(a.take_lines(), "cloud-backup-changed").size() >= 1; }));
}

TEST_F(CloudSync, BackupSwitchRunsOneCycleAndPrintsItsReport) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  const std::string data = signed_in_data_dir(dir.path(), session_);
  {
    auto db = open_store(data + "/assistant.sqlite3");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(put_record(*db, "accounts", "live-1", "live-1", shop("live-1")));
    ASSERT_TRUE(put_record(*db, "rules", "live-1", "r1", rule("live-1", "r1", "一")));
  }
  std::ostringstream out, err;
  const CommandLine cmd{StartMode::kCloudBackup, data};
  EXPECT_EQ(run_switch(cmd, out, err, backend_settings(proxy_.base_url())), 0) << err.str();
  EXPECT_EQ(out.str(), "{\"conflicts\":0,\"downloaded\":0,\"uploaded\":2}\n");
  EXPECT_EQ(err.str(), "");
  // Its client announces no browser.
  EXPECT_FALSE(proxy_.requests_to("/v1/me").back().header("User-Agent").has_value());

  std::ostringstream out2, err2;
  EXPECT_EQ(run_switch(cmd, out2, err2, backend_settings("http://127.0.0.1:9")), 1);
  EXPECT_EQ(err2.str(), std::string(kNetwork) + "\n");
  EXPECT_EQ(out2.str(), "");
}

TEST_F(CloudSync, ASignInIsReportedAndASignOutWaitsForTheSameUser) {
  DispatchEnv a(std::nullopt, backend_settings(proxy_.base_url()));
  ASSERT_TRUE(a.call("app_auth_start"));
  auto window = a.shell().window("product-login");
  ASSERT_TRUE(window.has_value());
  const std::string url = window->spec.url;
  const std::string attempt = url.substr(url.find("state=") + 6);
  ASSERT_TRUE(backend_.backend().approve(attempt, "user-9"));
  auto done = a.call("app_auth_poll", {{"callback", true}});
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ((*done)["connected"], true);
  ASSERT_TRUE(cycles_settled(a));
  ASSERT_TRUE(cloud_cycle(a));
  std::vector<json> delivered;
  for (const auto& post : proxy_.requests_to("/v1/events")) {
    const json body = json::parse(post.body);
    for (const auto& e : body["events"]) delivered.push_back(e);
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["action"], "app_login");
  EXPECT_EQ(delivered[0]["outcome"], "success");
  EXPECT_EQ(delivered[0]["accountId"], nullptr);

  // Signed out: the sign-out's own event waits for this user's next sign-in.
  ASSERT_TRUE(a.call("app_auth_logout"));
  ASSERT_TRUE(cycles_settled(a));
  auto waiting = a.with_db([](Db& db) {
    auto st = db.prepare("SELECT user_id,body FROM operation_outbox");
    std::vector<std::pair<std::string, json>> out;
    while (st && *st->step()) out.emplace_back(st->column_text(0), json::parse(st->column_text(1)));
    return out;
  });
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].first, "user-9");
  EXPECT_EQ(waiting[0].second["action"], "app_logout");
}

}  // namespace
}  // namespace tandrel::testing
