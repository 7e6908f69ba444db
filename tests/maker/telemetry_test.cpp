// Usage events: what the dispatcher and the pages queue, per user, and what
// never leaves the machine.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "maker/telemetry.hpp"
#include "market/login.hpp"
#include "support/dispatch_env.hpp"

namespace tandrel::testing {
namespace {

std::vector<json> queued(DispatchEnv& env, const std::string& user) {
  return env.with_db([&](Db& db) {
    EXPECT_TRUE(telemetry::ensure_operation_outbox(db));
    auto st = db.prepare("SELECT body FROM operation_outbox WHERE user_id=?1 ORDER BY rowid");
    EXPECT_TRUE(st);
    st->bind(1, user);
    std::vector<json> out;
    while (*st->step()) out.push_back(json::parse(st->column_text(0)));
    return out;
  });
}

void seed_live_shop(DispatchEnv& env, const std::string& id) {
  env.put("accounts", id, id, {{"id", id}, {"accountId", id}, {"name", "真店"}, {"mode", "live"}, {"status", "online"}});
}

const json kRule = {{"name", "价格"}, {"keywords", {"多少钱"}}, {"reply", "私聊"}};

TEST(Telemetry, TrackedActionsQueueOneEventEach) {
  DispatchEnv env(true, offline_settings());
  seed_live_shop(env, "live-1");
  env.seed_shop("demo-a");
  json rule = kRule;
  rule["accountId"] = "live-1";
  ASSERT_TRUE(env.call("rule_save", rule));
  rule["keywords"] = json::array();
  ASSERT_FALSE(env.call("rule_save", rule));  // refused by the handler: still tracked
  rule = kRule;
  rule["accountId"] = "demo-a";
  ASSERT_TRUE(env.call("rule_save", rule));  // demo shops produce nothing
  (void)env.call("rule_test", {{"accountId", "live-1"}, {"text", "多少钱"}});  // not tracked

  auto events = queued(env, env.user());
  ASSERT_EQ(events.size(), 2u);
  const json& ok = events[0];
  EXPECT_EQ(ok["action"], "rule_save");
  EXPECT_EQ(ok["outcome"], "success");
  EXPECT_EQ(ok["accountId"], "live-1");
  EXPECT_EQ(ok["appVersion"], "0.1.2");
  EXPECT_EQ(ok["targetId"], nullptr);
  EXPECT_TRUE(ok["durationMs"].is_number_integer() && ok["durationMs"] >= 0) << ok;
  EXPECT_NEAR(ok["occurredAt"].get<double>(), static_cast<double>(now_ms()), 60'000.0);
  EXPECT_TRUE(std::regex_match(ok["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ok;
  EXPECT_EQ(ok.size(), 8u) << ok;
  EXPECT_EQ(events[1]["outcome"], "failure");
  EXPECT_NE(events[0]["id"], events[1]["id"]);
}

TEST(Telemetry, AFailedLoginBeginQueuesNothing) {
  DispatchEnv env(true, offline_settings());
  // A status holder that failed half way: the begin is refused.
  auto& monitor = env.app().state<login::Monitor>();
  EXPECT_FALSE(monitor.with_status([](login::LoginStatus&) -> bool { throw std::runtime_error("out of memory"); }));
  EXPECT_FALSE(env.call("login_begin", {{"name", "新店"}}));
  EXPECT_TRUE(queued(env, env.user()).empty());
}

TEST(Telemetry, SignedOutCallersQueueNothing) {
  DispatchEnv env(false, offline_settings());
  EXPECT_FALSE(env.call("rule_save", kRule));
  EXPECT_TRUE(env.with_db([](Db& db) {
    auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE name='operation_outbox'");
    return st && *st->step() && st->column_int(0) == 0;
  }));
}

TEST(Telemetry, RecorderCapsDurationAndDefaultsBannerTargets) {
  DispatchEnv env(true, offline_settings());
  auto& state = env.state();
  const std::string u = env.user();
  ASSERT_TRUE(telemetry::record_operation_event(state, u, "sync_items", true, 90'000'000, "", std::nullopt));
  ASSERT_TRUE(telemetry::record_operation_event(state, u, "banner_click", true, 1, "", "spring-2026_a"));
  ASSERT_TRUE(telemetry::record_operation_event(state, u, "banner_click", true, 1, "", "has space"));
  ASSERT_TRUE(telemetry::record_operation_event(state, u, "banner_click", true, 1, "", "a.b"));
  ASSERT_TRUE(telemetry::record_operation_event(state, u, "banner_click", true, 1, "", std::string(81, 'a')));
  ASSERT_TRUE(telemetry::record_operation_event(state, u, "banner_save", true, 1, "", std::nullopt));
  ASSERT_TRUE(telemetry::record_operation_event(state, u, "page_home", true, 1, "", "kept-nowhere"));
  ASSERT_TRUE(telemetry::record_operation_event(state, "", "sync_items", true, 1, "", std::nullopt));
  auto events = queued(env, u);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0]["durationMs"], 86'400'000);
  EXPECT_EQ(events[0]["accountId"], nullptr);
  const json targets[] = {"spring-2026_a", "home-banner", "home-banner", "home-banner", "home-banner", nullptr};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(events[i + 1]["targetId"], targets[i]) << i;
}

TEST(Telemetry, PagesReportOnlyTheirNineNames) {
  DispatchEnv env(true, offline_settings());
  for (const char* bad : {"page_Home", "PAGE_HOME", "page_other", ""})
    EXPECT_EQ(env.call("app_event", {{"name", bad}}).error(), "未知统计事件") << bad;
  EXPECT_EQ(env.call("app_event", {{"name", 5}}).error(), "未知统计事件");
  auto ok = env.call("app_event", {{"name", "page_home"}, {"targetId", "x"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (json{{"ok", true}}));
  ASSERT_TRUE(env.call("app_event", {{"name", "banner_impression"}, {"targetId", "b-1"}}));
  auto events = queued(env, env.user());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], "page_home");
  EXPECT_EQ(events[0]["targetId"], nullptr);
  EXPECT_EQ(events[0]["durationMs"], 0);
  EXPECT_EQ(events[1]["targetId"], "b-1");
}

TEST(Telemetry, QueueKeepsTheNewestTenThousandPerUser) {
  DispatchEnv env(true, offline_settings());
  env.with_db([](Db& db) {
    EXPECT_TRUE(telemetry::ensure_operation_outbox(db));
    // 10,000 old events of this user and 3 of another.
    EXPECT_TRUE(db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
        "INSERT INTO operation_outbox SELECT 'user-1','old-'||i,'{\"id\":\"old-'||i||'\"}' FROM n;"
        "INSERT INTO operation_outbox VALUES('user-2','a','{}'),('user-2','b','{}'),('user-2','c','{}')"));
    return 0;
  });
  ASSERT_EQ(env.user(), "user-1");
  ASSERT_TRUE(telemetry::record_operation_event(env.state(), "user-1", "rule_run", true, 1, "", std::nullopt));
  auto count = [&](const char* sql) {
    return env.with_db([&](Db& db) {
      auto st = db.prepare(sql);
      EXPECT_TRUE(st && *st->step());
      return st->column_int(0);
    });
  };
  EXPECT_EQ(count("SELECT count(*) FROM operation_outbox WHERE user_id='user-1'"), 10'000);
  EXPECT_EQ(count("SELECT count(*) FROM operation_outbox WHERE id='old-1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM operation_outbox WHERE id='old-2'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM operation_outbox WHERE user_id='user-2'"), 3);
}

}  // namespace
}  // namespace tandrel::testing
