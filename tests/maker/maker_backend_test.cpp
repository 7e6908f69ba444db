// The update check, the banners and the community board against the real
// tandrel-backend: a newer published version is offered, a banner's link goes
// to the launcher, and two users of one machine share the board without
// reaching each other's posts or community token.
#include <gtest/gtest.h>

#include "backend/maker_commands.hpp"
#include "support/backend_client.hpp"
#include "support/dispatch_env.hpp"
#include "support/local_backend.hpp"
#include "support/session.hpp"

using namespace tandrel;
using tandrel::testing::BackendClient;
using tandrel::testing::DispatchEnv;
using tandrel::testing::LocalBackend;

namespace {

class AgainstBackend : public ::testing::Test {
 protected:
  AgainstBackend() : client_(backend_.base_url()), env_(true, settings()) {}

  Settings settings() {
    Settings s;
    s.backend_base_url = backend_.base_url();
    return s;
  }
  // A sign-in through the operator's approval; answers the session token.
  std::string sign_in(const std::string& user) {
    json attempt = client_.post("/v1/auth/start", json::object()).json_body();
    auto approved = backend_.backend().approve(attempt["id"].get<std::string>(), user);
    EXPECT_TRUE(approved);
    auto done = client_.post("/v1/auth/status", {{"id", attempt["id"]}, {"proof", attempt["proof"]}});
    EXPECT_EQ(done.status, 200) << done.body;
    return done.json_body()["token"].get<std::string>();
  }
  void use_machine_as(const std::string& user, const std::string& token) {
    env_.with_db([&](Db& db) {
      tandrel::testing::replace_signed_in_user(db, user, token);
      return 0;
    });
  }
  void command(std::vector<std::string> args) {
    backend::BackendOptions options;
    options.data_dir = backend_.data_dir();
    auto done = backend::run_maker_command(options, args);
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<json> launches() { return DispatchEnv::ops(env_.take_lines(), "launch"); }

  LocalBackend backend_;
  BackendClient client_;
  DispatchEnv env_;
};

}  // namespace

TEST_F(AgainstBackend, ANewerPublishedVersionIsOffered) {
  // Nothing published yet: the program is up to date (the page's "当前已是最新版本").
  auto r = env_.call("app_update_check");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"available", false}, {"currentVersion", "0.1.2"}, {"notes", ""}, {"version", "0.1.2"}}));

  command({"publish", "0.1.3", "-", "linux-x64=https://downloads.example.com/t.tar.gz"});
  r = env_.call("app_update_check");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"available", true}, {"currentVersion", "0.1.2"}, {"notes", ""}, {"version", "0.1.3"}}));

  command({"publish", "0.2.0", "-", "windows-x64=https://downloads.example.com/t.exe"});
  r = env_.call("app_update_check");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["available"], false);  // no build for this platform

  ASSERT_TRUE(env_.call("app_update_open"));
  auto opened = launches();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["uri"], backend_.base_url() + "/downloads");
  EXPECT_EQ(client_.get("/downloads").status, 200);
}

TEST_F(AgainstBackend, ABannerOpensItsCheckedLink) {
  const std::string op = sign_in("op");
  command({"operator", "op", "on"});
  auto saved = client_.call("PUT", "/v1/admin/home-banner",
                            json{{"banners", {{{"id", "spring"}, {"title", "春季上新"}, {"href", "https://Shop.Example.com:443/spring"}}}},
                                 {"version", 0}}.dump(),
                            op);
  ASSERT_EQ(saved.status, 200) << saved.body;

  use_machine_as("shopkeeper", sign_in("shopkeeper"));
  auto r = env_.call("marketing_banner");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["banners"].size(), 1u);
  EXPECT_EQ((*r)["banners"][0]["version"], 1);
  env_.take_lines();
  r = env_.call("marketing_open", {{"bannerId", "spring"}});
  ASSERT_TRUE(r) << r.error();
  auto opened = launches();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["uri"], "https://shop.example.com/spring");

  // A shopkeeper is no operator.
  r = env_.call("marketing_admin_get");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "此账号没有运营管理权限");
  r = env_.call("marketing_admin_save", {{"banners", json::array()}, {"version", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "此账号没有运营管理权限");
}

TEST_F(AgainstBackend, TwoUsersOfOneMachineShareTheBoardButNotTheirPostsOrToken) {
  const std::string alice = sign_in("alice");
  const std::string alice_community = sign_in("alice");  // a second session, pasted as the community token
  use_machine_as("alice", alice);
  ASSERT_TRUE(env_.call("community_connect", {{"token", alice_community}}));
  auto post = env_.call("community_create", {{"id", "post-a"}, {"title", "相机怎么清洁"}, {"body", "求经验"},
                                            {"category", "equipment"}, {"authorName", "阿丽"}});
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ((*post)["post"]["mine"], true);
  // The same submission again (a lost reply) keeps one post.
  ASSERT_TRUE(env_.call("community_create", {{"id", "post-a"}, {"title", "相机怎么清洁"}, {"body", "求经验"},
                                             {"category", "equipment"}, {"authorName", "阿丽"}}));

  use_machine_as("bob", sign_in("bob"));
  auto list = env_.call("community_list", {{"category", ""}, {"q", ""}});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ((*list)["posts"].size(), 1u);
  EXPECT_EQ((*list)["posts"][0]["mine"], false);  // bob reads as bob, not through alice's token

  auto edit = env_.call("community_update", {{"id", "post-a"}, {"title", "改"}, {"body", "改"}, {"category", "chat"},
                                             {"expectedVersion", 1}});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error(), "只有作者可以修改或删除此内容");
  auto removal = env_.call("community_remove", {{"id", "post-a"}, {"expectedVersion", 1}});
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error(), "只有作者可以修改或删除此内容");

  ASSERT_TRUE(env_.call("community_comment", {{"postId", "post-a"}, {"id", "c-b"}, {"body", "用气吹"}, {"authorName", "阿博"}}));
  auto comments = env_.call("community_comments", {{"postId", "post-a"}});
  ASSERT_TRUE(comments) << comments.error();
  ASSERT_EQ((*comments)["comments"].size(), 1u);
  EXPECT_EQ((*comments)["comments"][0]["mine"], true);

  // Back on the machine, alice finds her own token again and her post as hers.
  use_machine_as("alice", alice);
  auto mine = env_.call("community_post", {{"id", "post-a"}});
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ((*mine)["post"]["mine"], true);
  EXPECT_EQ((*mine)["post"]["commentCount"], 1);
  auto theirs = env_.call("community_comment_remove", {{"postId", "post-a"}, {"id", "c-b"}});
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), "只有作者可以修改或删除此内容");
  auto stale = env_.call("community_update", {{"id", "post-a"}, {"title", "新"}, {"body", "新"}, {"category", "help"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "内容已变化，请刷新后重试");
  ASSERT_TRUE(env_.call("community_update", {{"id", "post-a"}, {"title", "新"}, {"body", "新"}, {"category", "help"},
                                             {"expectedVersion", 1}}));
}
