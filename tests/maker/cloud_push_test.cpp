// The push of the cloud sync with several requests in flight: a fault in the
// middle of a batch leaves nothing unsafe behind, the outcome is the one that
// one push after another reaches, and a cycle that skips working out an
// unchanged push still sees every kind of change.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>

#include "fakes/fault_proxy.hpp"
#include "maker/cloud.hpp"
#include "support/cloud_device.hpp"
#include "support/local_backend.hpp"

namespace tandrel::testing {
namespace {

using fakes::Fault;

constexpr std::string_view kNetwork = "网络暂不可用，数据已保留，联网后自动重试";
constexpr std::string_view kNewer = "云端有新修改，正在重新核对；两端数据均已保留";

json shop(const std::string& id) {
  return {{"id", id}, {"accountId", id}, {"name", "店" + id}, {"mode", "live"}, {"status", "online"}};
}
json rule(const std::string& id, const std::string& name) {
  return {{"id", id},         {"accountId", "live-1"}, {"name", name},     {"keywords", {"价格"}},
          {"reply", "私聊"}, {"enabled", true},       {"matchMode", "any"}, {"priority", 0}};
}
std::string rule_id(int i) { return (i < 10 ? "r0" : "r") + std::to_string(i); }

// Every row of a query, each as its columns joined by "|", in the query's order.
std::vector<std::string> rows(DispatchEnv& env, const std::string& sql) {
  return env.with_db([&](Db& db) {
    std::vector<std::string> out;
    auto st = db.prepare(sql);
    if (!st) throw std::runtime_error(st.error());
    while (true) {
      auto row = st->step();
      if (!row) throw std::runtime_error(row.error());
      if (!*row) break;
      std::string line;
      for (int c = 0; c < sqlite3_column_count(st->raw()); ++c) line += (c ? "|" : "") + st->column_text(c);
      out.push_back(std::move(line));
    }
    return out;
  });
}

// One backend behind the fault proxy, one signed-in user, and its machines.
class World {
 public:
  World() : proxy_(backend_.base_url()) { session_ = backend_session(backend_.backend(), backend_.base_url(), "user-7"); }
  std::unique_ptr<DispatchEnv> device(cloud::PushOptions options = {}) {
    auto d = std::make_unique<DispatchEnv>(session_, backend_settings(proxy_.base_url()));
    d->app().state<cloud::Backup>().set_push_options(options);
    return d;
  }
  fakes::FaultProxy& proxy() { return proxy_; }
  // Every record the backend holds for the user: key, version, deletion, data.
  std::vector<std::string> cloud_records() {
    json feed = BackendClient(backend_.base_url()).get("/v1/sync?after=0&limit=1000", session_.token).json_body();
    std::vector<std::string> out;
    for (const auto& r : feed["records"]) out.push_back(r.dump());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The ids of the rules pushed through the proxy so far.
  std::multiset<std::string> pushed_rules() const {
    std::multiset<std::string> out;
    for (const auto& r : proxy_.requests()) {
      const std::string prefix = "/v1/accounts/live-1/rules/";
      if ((r.method == "PUT" || r.method == "DELETE") && r.path().starts_with(prefix))
        out.insert(r.path().substr(prefix.size()));
    }
    return out;
  }

 private:
  LocalBackend backend_;
  fakes::FaultProxy proxy_;
  SeededSession session_;
};

TEST(CloudPush, AReplyLostInTheMiddleOfABatchConvergesWithoutAConflict) {
  World w;
  auto a = w.device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  for (int i = 0; i < 40; ++i) a->put("rules", "live-1", rule_id(i), rule(rule_id(i), "规则"));
  w.proxy().script("PUT", "/v1/accounts/live-1/rules/r12", Fault::lost_reply());

  auto lost = cloud_cycle(*a);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), kNetwork);
  const auto sent = w.pushed_rules();
  ASSERT_EQ(sent.count("r12"), 1u);
  // Every answered push is agreed; only the unanswered one waits in the queue,
  // and pushes that never went out left no queue entry behind.
  EXPECT_EQ(rows(*a, "SELECT count(*) FROM user_sync_state WHERE kind='rules'"),
            std::vector<std::string>{std::to_string(sent.size() - 1)});
  EXPECT_EQ(rows(*a, "SELECT id FROM user_sync_outbox"), std::vector<std::string>{"r12"});

  auto next = cloud_cycle(*a);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, (json{{"conflicts", 0}, {"downloaded", 0}, {"uploaded", 40 - static_cast<int>(sent.size())}}));
  // The lost push was recognised on the pull, not sent again; every rule went out once.
  const auto all = w.pushed_rules();
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 40u);
  EXPECT_EQ(rows(*a, "SELECT count(*) FROM user_sync_outbox"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(*a, "SELECT count(*),min(version),max(version) FROM user_sync_state"),
            std::vector<std::string>{"41|1|1"});
  EXPECT_EQ(w.cloud_records().size(), 41u);
}

// What a machine and the backend hold once the runs have converged.
struct Outcome {
  std::string first_error;
  std::vector<std::string> conflicts, state, outbox, local, cloud;
  bool operator==(const Outcome&) const = default;
};

// A holds 30 agreed rules and edits them all (one deleted) while B's edits of
// three of them reach the backend unseen by A's pull: A's pushes of those
// three meet newer versions.
Outcome stale_pushes(cloud::PushOptions options) {
  World w;
  auto a = w.device(options);
  auto b = w.device(options);
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  for (int i = 0; i < 30; ++i) a->put("rules", "live-1", rule_id(i), rule(rule_id(i), "原"));
  EXPECT_TRUE(cloud_cycle(*a));
  EXPECT_TRUE(cloud_cycle(*b));
  for (int i : {3, 11, 27}) b->put("rules", "live-1", rule_id(i), rule(rule_id(i), "乙改"));
  EXPECT_TRUE(cloud_cycle(*b));

  for (int i = 0; i < 30; ++i) a->put("rules", "live-1", rule_id(i), rule(rule_id(i), "甲改"));
  a->with_db([](Db& db) { return delete_record(db, "rules", "live-1", "r20").has_value(); });
  const std::string cursor = rows(*a, "SELECT cursor FROM user_sync_cursor").at(0);
  w.proxy().script("GET", "/v1/sync", Fault::with_body(R"({"records":[],"nextCursor":)" + cursor + R"(,"hasMore":false})"));
  Outcome out;
  auto first = cloud_cycle(*a);
  out.first_error = first ? "" : first.error();
  for (int run = 0; run < 3; ++run)
    if (cloud_cycle(*a)) break;
  out.conflicts = rows(*a, "SELECT kind,account,id,remote FROM user_sync_conflicts ORDER BY kind,account,id");
  out.state = rows(*a, "SELECT kind,account,id,version,payload FROM user_sync_state ORDER BY kind,account,id");
  out.outbox = rows(*a, "SELECT kind,account,id,payload FROM user_sync_outbox ORDER BY kind,account,id");
  out.local = rows(*a, "SELECT kind,account,id,body FROM records ORDER BY kind,account,id");
  out.cloud = w.cloud_records();
  return out;
}

TEST(CloudPush, ConflictsOfABatchAreTheOnesOnePushAfterAnotherMeets) {
  const Outcome one_by_one = stale_pushes(cloud::PushOptions{1, 1, 1u << 20});
  const Outcome batched = stale_pushes(cloud::PushOptions{});
  EXPECT_EQ(one_by_one.first_error, kNewer);
  std::vector<std::string> conflicted;
  for (const auto& row : one_by_one.conflicts) conflicted.push_back(row.substr(0, row.find('|', 13)));
  EXPECT_EQ(conflicted, (std::vector<std::string>{"rules|live-1|r03", "rules|live-1|r11", "rules|live-1|r27"}));
  // The first refused push stays queued, as every refused push does; the ones
  // after it in key order were never sent.
  ASSERT_EQ(one_by_one.outbox.size(), 1u);
  EXPECT_EQ(one_by_one.outbox[0].rfind("rules|live-1|r03|", 0), 0u);
  EXPECT_EQ(one_by_one.cloud.size(), 31u);
  EXPECT_EQ(batched.first_error, one_by_one.first_error);
  EXPECT_EQ(batched.conflicts, one_by_one.conflicts);
  EXPECT_EQ(batched.state, one_by_one.state);
  EXPECT_EQ(batched.outbox, one_by_one.outbox);
  EXPECT_EQ(batched.local, one_by_one.local);
  EXPECT_EQ(batched.cloud, one_by_one.cloud);
}

TEST(CloudPush, AnUnchangedPushIsNotWorkedOutAgainYetEveryChangeStillGoesOut) {
  World w;
  auto a = w.device();
  a->put("accounts", "live-1", "live-1", shop("live-1"));
  a->put("rules", "live-1", "r1", rule("r1", "一"));
  a->put("rules", "live-1", "bad id", rule("bad id", "空格"));
  auto first = cloud_cycle(*a);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["uploaded"], 2);
  // Nothing changed: the same report, skipped record included, and no push.
  auto idle = cloud_cycle(*a);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ((*idle)["uploaded"], 0);
  EXPECT_EQ((*idle)["skipped"], (*first)["skipped"]);

  // A change through another connection to the same file.
  const std::string path = a->with_db([](Db& db) { return std::string(sqlite3_db_filename(db.raw(), "main")); });
  {
    auto other = open_store(path);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(put_record(*other, "rules", "live-1", "r2", rule("r2", "二")));
  }
  auto seen = cloud_cycle(*a);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["uploaded"], 1);

  // A record the backend refused stands in every report, and an idle cycle
  // remembers the push like any other: the refused record is not sent
  // again until it changes.
  a->put("rules", "live-1", "r3", rule("r3", "三"));
  w.proxy().script("PUT", "/v1/accounts/live-1/rules/r3", Fault::with_status(400, R"({"error":"invalid_request"})"));
  auto refused = cloud_cycle(*a);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["uploaded"], 0);
  EXPECT_EQ((*refused)["skipped"].size(), 2u);
  const std::size_t pushed = w.pushed_rules().size();
  auto standing = cloud_cycle(*a);
  ASSERT_TRUE(standing) << standing.error();
  EXPECT_EQ((*standing)["uploaded"], 0);
  EXPECT_EQ((*standing)["skipped"], (*refused)["skipped"]);
  EXPECT_EQ(w.pushed_rules().size(), pushed);
  a->put("rules", "live-1", "r3", rule("r3", "叁"));
  auto retried = cloud_cycle(*a);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["uploaded"], 1);
  EXPECT_EQ(w.pushed_rules().count("r3"), 2u);

  // A resolved conflict (the state and conflict rows change, no record does).
  a->put("rules", "live-1", "r1", rule("r1", "本机"));
  a->with_db([](Db& db) {
    return db
        .exec("INSERT INTO user_sync_conflicts SELECT user_id,kind,account,id,'{}' FROM user_sync_state WHERE id='r1'")
        .has_value();
  });
  auto held = cloud_cycle(*a);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ((*held)["uploaded"], 0);
  EXPECT_EQ((*held)["conflicts"], 1);
  a->with_db([](Db& db) { return db.exec("DELETE FROM user_sync_conflicts").has_value(); });
  auto released = cloud_cycle(*a);
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ((*released)["uploaded"], 1);
  EXPECT_EQ(w.pushed_rules().count("r1"), 2u);
}

}  // namespace
}  // namespace tandrel::testing
