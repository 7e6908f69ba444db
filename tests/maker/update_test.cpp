// The update check against a loopback feed: size, status and body rules, the
// version comparison, the notes cut, and the download page through the launcher.
#include <gtest/gtest.h>

#include <memory>

#include "fakes/http_server.hpp"
#include "maker/update.hpp"
#include "support/dispatch_env.hpp"
#include "support/maker_env.hpp"

using namespace tandrel;
using fakes::HttpServer;
using fakes::RecordedRequest;
using fakes::Reply;
using tandrel::testing::DispatchEnv;
using tandrel::testing::backend_at;

namespace {


// A feed padded with notes to exactly `size` bytes.
std::string feed_of_size(std::size_t size) {
  json feed = {{"version", "0.1.3"}, {"notes", ""}, {"platforms", {{"linux-x64", json::object()}}}};
  const std::size_t bare = feed.dump().size();
  feed["notes"] = std::string(size - bare, 'n');
  return feed.dump();
}

struct FeedCase {
  std::string name;
  Reply reply;
  std::string error;  // empty: the check answers
  bool available = false;
  std::string version;
};

}  // namespace

TEST(UpdateCheck, FeedRepliesAndTheirOutcomes) {
  auto feed = [](json body) { return Reply::json(body.dump()); };
  const Reply truncated = tandrel::testing::cut_short_reply("{\"version\":\"0.1");
  Reply redirect = Reply::text(302, "");
  redirect.headers.emplace_back("Location", "https://elsewhere.example/latest.json");
  Reply big_refusal = Reply::text(503, std::string(70000, 'x'));

  const std::vector<FeedCase> cases = {
      {"newer for this platform", feed({{"version", "0.1.10"}, {"platforms", {{"linux-x64", {{"url", "x"}}}}}}), "",
       true, "0.1.10"},
      {"empty platform entry counts", feed({{"version", "1.0.0"}, {"platforms", {{"linux-x64", json::object()}}}}), "",
       true, "1.0.0"},
      {"same version", feed({{"version", "0.1.2"}, {"platforms", {{"linux-x64", json::object()}}}}), "", false,
       "0.1.2"},
      {"older version", feed({{"version", "0.0.9"}, {"platforms", {{"linux-x64", json::object()}}}}), "", false,
       "0.0.9"},
      {"only another platform", feed({{"version", "0.2.0"}, {"platforms", {{"windows-x64", json::object()}}}}), "",
       false, "0.2.0"},
      {"platform as text", feed({{"version", "0.2.0"}, {"platforms", {{"linux-x64", "yes"}}}}), "", false, "0.2.0"},
      {"platform as array", feed({{"version", "0.2.0"}, {"platforms", {{"linux-x64", json::array()}}}}), "", false,
       "0.2.0"},
      {"unparsable version echoed", feed({{"version", "v0.2.0"}, {"platforms", {{"linux-x64", json::object()}}}}),
       "", false, "v0.2.0"},
      {"array feed", Reply::json("[1,2]"), "", false, ""},
      {"number feed", Reply::json("42"), "", false, ""},
      {"body at the limit", Reply::json(feed_of_size(65536)), "", true, "0.1.3"},
      {"body over the limit", Reply::json(feed_of_size(65537)), "更新信息过大", false, ""},
      {"redirect", redirect, "更新服务暂不可用，请稍后重试", false, ""},
      {"not modified", Reply::text(304, ""), "更新服务暂不可用，请稍后重试", false, ""},
      {"large refusal is a refusal", big_refusal, "更新服务暂不可用，请稍后重试", false, ""},
      {"body cut short", truncated, "更新信息读取失败", false, ""},
      {"not JSON", Reply::text(200, "<html>"), "更新信息格式无效", false, ""},
  };
  HttpServer server([](const RecordedRequest&) { return Reply::text(500, ""); });
  DispatchEnv env(false, backend_at(server.base_url()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler([&c](const RecordedRequest&) { return c.reply; });
    auto r = env.call("app_update_check");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["available"], c.available);
    EXPECT_EQ((*r)["version"], c.version);
    EXPECT_EQ((*r)["currentVersion"], "0.1.2");
  }
  // Every case asked the feed itself, without credentials, even signed in or not.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/downloads/latest.json");
    EXPECT_FALSE(req.header("Authorization"));
  }
  EXPECT_EQ(server.request_count(), cases.size());
}

TEST(UpdateCheck, NoListenerAndSlowFeed) {
  const std::string closed = tandrel::testing::closed_base_url();
  DispatchEnv env(false, backend_at(closed));
  auto r = env.call("app_update_check");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "暂时无法检查更新，请稍后重试");

  // The feed's own deadline, shorter here than in the program.
  HttpServer slow([](const RecordedRequest&) {
    Reply reply = Reply::json("{}");
    reply.delay = std::chrono::milliseconds(1500);
    return reply;
  });
  Settings s = backend_at(slow.base_url());
  s.update_feed_timeout_ms = 300;
  DispatchEnv hurried(true, s);
  r = hurried.call("app_update_check");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "暂时无法检查更新，请稍后重试");
}

TEST(UpdateCheck, NotesAreCutToWholeCharacters) {
  std::string notes;
  for (int i = 0; i < 9000; ++i) notes += "新";
  HttpServer server([&notes](const RecordedRequest&) {
    return Reply::json(json{{"version", "0.1.2"}, {"notes", notes}}.dump());
  });
  DispatchEnv env(true, backend_at(server.base_url()));
  auto r = env.call("app_update_check");
  ASSERT_TRUE(r) << r.error();
  const std::string cut = (*r)["notes"];
  EXPECT_EQ(cut.size(), 24000u);
  EXPECT_EQ(cut, notes.substr(0, 24000));
}

TEST(ParseVersion, Table) {
  using updates::Version;
  struct Case {
    std::string text;
    std::optional<Version> want;
  } cases[] = {
      {"0.1.2", Version{0, 1, 2}},
      {"0.1.10", Version{0, 1, 10}},
      {"+1.+0.+3", Version{1, 0, 3}},
      {"00.+0.007", Version{0, 0, 7}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.+", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::parse_version(c.text), c.want) << c.text;
  EXPECT_GT(*updates::parse_version("0.1.10"), *updates::parse_version("0.1.2"));
}

TEST(UpdateOpen, LaunchesTheDownloadPageSignedOut) {
  HttpServer server([](const RecordedRequest&) { return Reply::json("{}"); });
  DispatchEnv env(false, backend_at(server.base_url()));
  auto r = env.call("app_update_open");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"ok", true}}));
  auto launches = DispatchEnv::ops(env.take_lines(), "launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["uri"], server.base_url() + "/downloads");
  EXPECT_EQ(server.request_count(), 0u);  // the feed is not consulted

  env.shell().set_launch_result(false);
  r = env.call("app_update_open");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法打开下载页面");
  // No workspace event follows either action.
  EXPECT_TRUE(DispatchEnv::events(env.take_lines(), "workspace-changed").empty());
}
