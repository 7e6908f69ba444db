// Home banners over real HTTP: what every user sees, the operator-only
// configuration with its checks and versions, and the operator command.
#include "backend/maker_commands.hpp"
#include "backend_fixture.hpp"

namespace tandrel::testing {
namespace {

constexpr const char* kPng = "data:image/png;base64,iVBORw0KGgo=";

class BannerRoutes : public BackendTest {
 protected:
  void SetUp() override {
    op_ = token_of(sign_in("op"));
    user_ = token_of(sign_in("shopkeeper"));
  }
  void grant(const std::string& user, bool on) {
    backend::BackendOptions options;
    options.data_dir = server_.data_dir();
    auto done = backend::run_maker_command(options, {"operator", user, on ? "on" : "off"});
    ASSERT_TRUE(done) << done.error();
  }
  Answer save(const json& body, const std::string& token) {
    return client_.call("PUT", "/v1/admin/home-banner", body.dump(), token);
  }
  static json banner(const std::string& id, json extra = json::object()) {
    json b = {{"id", id}, {"title", "新品上架"}, {"href", "https://example.com/a"}};
    b.update(extra);
    return b;
  }

  std::string op_, user_;
};

TEST_F(BannerRoutes, OnlyOperatorsReadAndSaveTheConfiguration) {
  EXPECT_EQ(client_.get("/v1/admin/home-banner", op_).status, 403);
  EXPECT_EQ(save({{"banners", json::array()}, {"version", 0}}, op_).status, 403);
  EXPECT_EQ(client_.get("/v1/admin/home-banner").status, 401);
  grant("op", true);
  auto empty = client_.get("/v1/admin/home-banner", op_);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json_body()["version"], 0);
  EXPECT_EQ(client_.get("/v1/admin/home-banner", user_).status, 403);
  grant("op", false);
  EXPECT_EQ(client_.get("/v1/admin/home-banner", op_).status, 403);

  backend::BackendOptions options;
  options.data_dir = server_.data_dir();
  EXPECT_FALSE(backend::run_maker_command(options, {"operator", "op", "maybe"}));
  EXPECT_FALSE(backend::run_maker_command(options, {"operator", "bad user", "on"}));
}

TEST_F(BannerRoutes, SavedBannersReachEveryUserWithTheirVersions) {
  grant("op", true);
  const std::int64_t now = now_ms();
  json body = {{"banners",
                {banner("a", {{"href", "https://Example.COM:443/a"}, {"imageData", kPng}, {"tone", "mint"}}),
                 banner("off", {{"enabled", false}}), banner("ended", {{"startsAt", 1}, {"endsAt", now - 1000}}),
                 banner("later", {{"startsAt", now + 3600000}})}},
               {"intervalSeconds", 7},
               {"version", 0}};
  auto saved = save(body, op_);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json_body()["version"], 1);
  EXPECT_EQ(saved.json_body()["banners"][0]["href"], "https://example.com/a");
  EXPECT_EQ(saved.json_body()["banners"][0]["version"], 1);

  auto home = client_.get("/v1/home/banner", user_);
  ASSERT_EQ(home.status, 200);
  json shown = home.json_body();
  EXPECT_EQ(shown["intervalSeconds"], 7);
  std::vector<std::string> ids;
  for (const auto& b : shown["banners"]) ids.push_back(b["id"]);
  // Disabled and ended banners stay back; one not yet started goes to the page, which waits.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "later"}));
  EXPECT_EQ(client_.get("/v1/home/banner").status, 401);

  // A stale save is refused; a save at the version read bumps only changed banners.
  EXPECT_EQ(save(body, op_).status, 409);
  body["version"] = 1;
  body["banners"][1]["title"] = "改过";
  saved = save(body, op_);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json_body()["banners"][0]["version"], 1);
  EXPECT_EQ(saved.json_body()["banners"][1]["version"], 2);
}

// The home answer is built once and shared until something it shows
// changes: a save, or the end time of a banner it shows passing.
TEST_F(BannerRoutes, TheSharedHomeAnswerFollowsSavesAndEndTimes) {
  grant("op", true);
  const std::int64_t now = now_ms();
  json body = {{"banners", {banner("soon-over", {{"endsAt", now + 60'000}}), banner("stays")}}, {"version", 0}};
  ASSERT_EQ(save(body, op_).status, 200);
  auto ids = [&] {
    auto home = client_.get("/v1/home/banner", user_);
    EXPECT_EQ(home.status, 200);
    const json shown = home.json_body();
    std::vector<std::string> out;
    for (const auto& b : shown["banners"]) out.push_back(b["id"].get<std::string>() + ":" + b["title"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"soon-over:新品上架", "stays:新品上架"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"soon-over:新品上架", "stays:新品上架"}));
  server_.advance_ms(61'000);
  EXPECT_EQ(ids(), (std::vector<std::string>{"stays:新品上架"}));
  body["version"] = 1;
  body["banners"][1]["title"] = "换了";
  ASSERT_EQ(save(body, op_).status, 200);
  EXPECT_EQ(ids(), (std::vector<std::string>{"stays:换了"}));
}

TEST_F(BannerRoutes, BadConfigurationsAreRefused) {
  grant("op", true);
  auto with = [](json b) { return json{{"banners", {std::move(b)}}, {"version", 0}}; };
  const json bad[] = {
      with(banner("a", {{"href", "http://example.com/"}})),
      with(banner("a", {{"href", "https://user:pw@example.com/"}})),
      with(banner("a", {{"href", "/relative"}})),
      with(banner("a", {{"imageData", "data:image/svg+xml;base64,PHN2Zz4="}})),
      with(banner("a", {{"imageData", "data:image/png;base64,@@@"}})),
      with(banner("a", {{"imageData", "https://example.com/x.png"}})),
      with(banner("a", {{"startsAt", 10}, {"endsAt", 10}})),
      with(banner("a", {{"endsAt", -5}})),
      with(banner("a", {{"enabled", "yes"}})),
      with(banner("a", {{"tone", "neon"}})),
      with(banner("a", {{"script", "x"}})),
      with(banner("a b")),
      with(banner("a", {{"title", ""}})),
      json{{"banners", {banner("a"), banner("a")}}, {"version", 0}},
      json{{"banners", json::array()}, {"version", 0}, {"intervalSeconds", 2}},
      json{{"banners", json::array()}, {"version", 0}, {"intervalSeconds", 31}},
      json{{"banners", json::array()}},
      json{{"banners", "none"}, {"version", 0}},
      json::array(),
  };
  for (const auto& b : bad) EXPECT_EQ(save(b, op_).status, 400) << b.dump().substr(0, 200);
  EXPECT_EQ(client_.get("/v1/admin/home-banner", op_).json_body()["version"], 0);  // nothing saved
}

}  // namespace
}  // namespace tandrel::testing
