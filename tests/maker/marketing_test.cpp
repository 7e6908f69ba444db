// Home-page banners against a loopback backend: the banner marketing_open
// picks, the link checks and the launched normalised form, the status
// mapping, and the operator's read and replace.
#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "maker/marketing.hpp"
#include "maker/telemetry.hpp"
#include "support/dispatch_env.hpp"
#include "support/maker_env.hpp"
#include "support/session.hpp"

using namespace tandrel;
using fakes::HttpServer;
using fakes::RecordedRequest;
using fakes::Reply;
using tandrel::testing::DispatchEnv;
using tandrel::testing::backend_at;

namespace {


json banner(const std::string& id, const std::string& href) { return {{"id", id}, {"href", href}}; }

class MarketingTest : public ::testing::Test {
 protected:
  MarketingTest() : server_([this](const RecordedRequest&) { return Reply::json(reply_.dump()); }),
                    env_(true, backend_at(server_.base_url())) {
    EXPECT_TRUE(hold_cloud_sync(env_));
  }

  // marketing_open over `reply`; answers the launched URI or the failure text.
  std::string open(json reply, json payload) {
    reply_ = std::move(reply);
    env_.take_lines();
    auto r = env_.call("marketing_open", std::move(payload));
    auto launches = DispatchEnv::ops(env_.take_lines(), "launch");
    if (!r) {
      for (const auto& l : launches) EXPECT_FALSE(l["ok"]) << "a failed open launched " << l.dump();
      return "error: " + r.error();
    }
    EXPECT_EQ(*r, (json{{"ok", true}}));
    if (launches.size() != 1) return "no launch";
    return launches[0]["uri"];
  }

  json reply_ = json::object();
  HttpServer server_;
  DispatchEnv env_;
};


// Every open by a signed-in caller, successful or not, is queued as one
// "banner_click" with the banner id as target when it is a plain id.
TEST_F(MarketingTest, OpenQueuesOneBannerClickEach) {
  const json two = {{"banners", {banner("b-1", "https://a.example/"), banner("b 2", "https://b.example/")}}};
  struct Case {
    json payload;
    std::string outcome;
    std::string target;
  } cases[] = {
      {{{"bannerId", "b-1"}}, "success", "b-1"},
      {{{"bannerId", "b 2"}}, "success", "home-banner"},  // a space is no plain id
      {{{"bannerId", "gone"}}, "failure", "gone"},
      {json::object(), "success", "home-banner"},
  };
  for (const auto& c : cases) (void)open(two, c.payload);
  auto events = env_.with_db([](Db& db) {
    EXPECT_TRUE(telemetry::ensure_operation_outbox(db));
    auto st = db.prepare("SELECT body FROM operation_outbox ORDER BY rowid");
    std::vector<json> out;
    while (st && *st->step()) out.push_back(json::parse(st->column_text(0)));
    return out;
  });
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["action"], "banner_click") << events[i];
    EXPECT_EQ(events[i]["outcome"], cases[i].outcome) << cases[i].payload;
    EXPECT_EQ(events[i]["targetId"], cases[i].target) << cases[i].payload;
  }
}

}  // namespace

TEST_F(MarketingTest, OpenChoosesTheBanner) {
  const json two = {{"banners", {banner("a", "https://a.example/"), banner("b", "https://b.example/")}}};
  const json twins = {{"banners", {banner("x", "https://first.example/"), banner("x", "https://second.example/")}}};
  struct Case {
    std::string name;
    json reply;
    json payload;
    std::string want;
  } cases[] = {
      {"by id", two, {{"bannerId", "b"}}, "https://b.example/"},
      {"first of two with one id", twins, {{"bannerId", "x"}}, "https://first.example/"},
      {"numeric id is no id", two, {{"bannerId", 2}}, "https://a.example/"},
      {"no id takes the first", two, json::object(), "https://a.example/"},
      {"unknown id", two, {{"bannerId", "zz"}}, "error: 此活动已下架或已过期"},
      {"empty list", {{"banners", json::array()}}, {{"bannerId", "a"}}, "error: 此活动已下架或已过期"},
      {"single banner", {{"banner", banner("s", "https://s.example/")}}, {{"bannerId", "s"}}, "https://s.example/"},
      {"single banner other id", {{"banner", banner("s", "https://s.example/")}}, {{"bannerId", "t"}},
       "error: 此活动已下架或已过期"},
      {"single banner no id", {{"banner", banner("s", "https://s.example/")}}, {{"bannerId", nullptr}},
       "https://s.example/"},
      {"nothing", {{"banner", nullptr}}, json::object(), "error: 此活动已下架或已过期"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.reply, c.payload), c.want) << c.name;
  // Every open asked the banner service with the session's token.
  for (const auto& req : server_.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/home/banner");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + tandrel::testing::make_session_token());
  }
}

TEST_F(MarketingTest, OpenChecksAndNormalisesTheLink) {
  struct Case {
    json href;
    std::string want;
  } cases[] = {
      {"https://Example.COM:443/x", "https://example.com/x"},
      {"HTTPS://example.com", "https://example.com/"},
      {"https://example.com:8443/a/../b?q=1#f", "https://example.com:8443/b?q=1#f"},
      {"https://@example.com/x", "https://example.com/x"},
      {"http://example.com/", "error: 活动链接无效"},
      {"https://user@example.com/", "error: 活动链接无效"},
      {"https://:secret@example.com/", "error: 活动链接无效"},
      {"/promo", "error: 活动链接无效"},
      {"https:///nohost", "https://nohost/"},  // a browser reads the host after any number of slashes
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/路径?q=值", "https://example.com/%E8%B7%AF%E5%BE%84?q=%E5%80%BC"},
      {"https://", "error: 活动链接无效"},
      {"https://example.com:99999/", "error: 活动链接无效"},
      {"https://exa mple.com/", "error: 活动链接无效"},
      {"https://bank.example:.evil.example/", "error: 活动链接无效"},  // not "https://bank.example.evil.example/"
      {"javascript:alert(1)", "error: 活动链接无效"},
      {"", "error: 此活动已下架或没有链接"},
      {nullptr, "error: 此活动已下架或没有链接"},
      {42, "error: 此活动已下架或没有链接"},
  };
  for (const auto& c : cases) {
    json b = {{"id", "p"}, {"href", c.href}};
    EXPECT_EQ(open({{"banners", {b}}}, {{"bannerId", "p"}}), c.want) << c.href.dump();
  }
  EXPECT_EQ(open({{"banners", {{{"id", "p"}}}}}, {{"bannerId", "p"}}), "error: 此活动已下架或没有链接");

  env_.shell().set_launch_result(false);
  EXPECT_EQ(open({{"banners", {banner("p", "https://example.com/")}}}, {{"bannerId", "p"}}),
            "error: 无法打开活动链接");
}

TEST_F(MarketingTest, StatusMapping) {
  const Reply truncated = tandrel::testing::cut_short_reply("{\"banners\"");
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::text(409, "{}"), "Banner 已被更新，请关闭后重新打开编辑"},
      {Reply::text(403, "{}"), "此账号没有运营管理权限"},
      {Reply::text(401, "{}"), "运营配置未保存，请检查链接、图片和时间"},
      {Reply::text(400, "{}"), "运营配置未保存，请检查链接、图片和时间"},
      {Reply::text(302, ""), "运营配置未保存，请检查链接、图片和时间"},
      {Reply::text(200, "not json"), "运营服务响应无效"},
      {truncated, "运营服务响应无效"},
  };
  for (const auto& action : {"marketing_banner", "marketing_admin_get", "marketing_admin_save", "marketing_open"}) {
    for (const auto& c : cases) {
      server_.set_handler([&c](const RecordedRequest&) { return c.reply; });
      auto r = env_.call(action, {{"bannerId", "a"}});
      ASSERT_FALSE(r) << action;
      EXPECT_EQ(r.error(), c.want) << action << " " << c.reply.status;
    }
  }

  const std::string closed = tandrel::testing::closed_base_url();
  DispatchEnv offline(true, backend_at(closed));
  auto r = offline.call("marketing_banner");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "暂时无法连接运营服务");
}

TEST_F(MarketingTest, RepliesPassThroughAndAdminSavesThePayloadAsGiven) {
  reply_ = {{"banners", {banner("a", "https://a.example/")}}, {"intervalSeconds", 7}, {"extra", {1, 2}}};
  auto r = env_.call("marketing_banner");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, reply_);

  r = env_.call("marketing_list");  // any other marketing name reads the banners
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, reply_);

  server_.clear_requests();
  const json config = {{"banners", {{{"id", "n"}, {"title", "新品"}, {"whatever", true}}}}, {"version", 3}};
  reply_ = {{"saved", true}};
  r = env_.call("marketing_admin_save", config);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, reply_);
  r = env_.call("marketing_admin_get");
  ASSERT_TRUE(r) << r.error();

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/v1/admin/home-banner");
  EXPECT_EQ(reqs[0].body, config.dump());
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/v1/admin/home-banner");
  EXPECT_TRUE(reqs[1].body.empty());
}

TEST(MarketingSignedOut, BannerIsNullAndTheRestAreRefusedWithoutARequest) {
  HttpServer server([](const RecordedRequest&) { return Reply::json("{}"); });
  DispatchEnv env(false, backend_at(server.base_url()));
  // The dispatcher's gate stops signed-out callers before the handler; the
  // handler's own answers apply once the session lapses between the two.
  auto r = env.call("marketing_banner");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("AUTH_REQUIRED: ")) << r.error();

  auto& state = env.state();
  auto run = [&](std::string action) {
    std::promise<ActionResult> done;
    auto future = done.get_future();
    asio::co_spawn(
        env.app().runtime().workers(),
        [](App& app, service::State& state, std::string action, std::promise<ActionResult>& done) -> Task<void> {
          done.set_value(co_await marketing::handle_marketing(app, state, action, json::object()));
        }(env.app(), state, std::move(action), done),
        asio::detached);
    return future.get();
  };
  r = run("marketing_banner");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"banner", nullptr}}));
  for (const auto& action : {"marketing_open", "marketing_admin_get", "marketing_admin_save", "marketing_list"}) {
    r = run(action);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "请先登录") << action;
  }
  EXPECT_EQ(server.request_count(), 0u);
}
