// The community board client against a loopback forum: connecting a token,
// the credential chosen per action, ids, the list query, the request wire and
// the status mapping, and a token that never serves another app-account user.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fakes/http_server.hpp"
#include "maker/community.hpp"
#include "platform/crypto.hpp"
#include "support/dispatch_env.hpp"
#include "support/maker_env.hpp"
#include "support/session.hpp"

using namespace tandrel;
using fakes::HttpServer;
using fakes::RecordedRequest;
using fakes::Reply;
using tandrel::testing::DispatchEnv;
using tandrel::testing::backend_at;
using tandrel::testing::make_session_token;

namespace {

const std::string kAppToken = make_session_token();  // what DispatchEnv signs in with
const std::string kOwnToken = "pl_" + std::string(40, 'c') + "_-9";

// Identity by bearer token; every other path answers `forum` (an echo by default).
class FakeForum {
 public:
  FakeForum()
      : server_([this](const RecordedRequest& r) { return answer(r); }) {
    users_[kAppToken] = "user-1";
    users_[kOwnToken] = "community-9";
  }
  std::string base_url() const { return server_.base_url(); }
  void set_user(const std::string& token, const std::string& user) {
    std::lock_guard g(mutex_);
    users_[token] = user;
  }
  void set_forum(std::function<Reply(const RecordedRequest&)> forum) {
    std::lock_guard g(mutex_);
    forum_ = std::move(forum);
  }
  std::vector<RecordedRequest> take() {
    auto out = server_.requests();
    server_.clear_requests();
    return out;
  }

 private:
  Reply answer(const RecordedRequest& r) {
    std::lock_guard g(mutex_);
    std::string token = r.header("Authorization").value_or("");
    if (token.starts_with("Bearer ")) token = token.substr(7);
    if (r.target == "/v1/me") {
      auto it = users_.find(token);
      if (it == users_.end()) return Reply::text(401, "{}");
      return Reply::json(json{{"user", {{"id", it->second}}}, {"session", {{"expiresAt", 99}}}}.dump());
    }
    if (forum_) return forum_(r);
    return Reply::json(json{{"ok", true}}.dump());
  }

  std::mutex mutex_;
  std::map<std::string, std::string> users_;
  std::function<Reply(const RecordedRequest&)> forum_;
  HttpServer server_;  // last: stopped before the members its handler uses
};


std::string bearer(const RecordedRequest& r) { return r.header("Authorization").value_or(""); }

class CommunityTest : public ::testing::Test {
 protected:
  CommunityTest() : env_(true, backend_at(forum_.base_url())) {}

  ActionResult call(const std::string& action, json payload = json::object()) {
    return env_.call(action, std::move(payload));
  }
  std::optional<std::string> stored_token() {
    return env_.with_db([](Db& db) -> std::optional<std::string> {
      auto st = db.prepare("SELECT token FROM community_session WHERE id=1");
      if (!st) return std::nullopt;
      auto row = st->step();
      if (!row || !*row) return std::nullopt;
      return st->column_text(0);
    });
  }
  // Another user signs in on this machine (as a sign-in leaves the store).
  void sign_in_as(const std::string& user, const std::string& token) {
    env_.with_db([&](Db& db) {
      tandrel::testing::replace_signed_in_user(db, user, token);
      return 0;
    });
    forum_.set_user(token, user);
  }

  FakeForum forum_;
  DispatchEnv env_;
};

}  // namespace

TEST_F(CommunityTest, ConnectTrimsChecksAndStoresTheTokenProtected) {
  auto r = call("community_connect", {{"token", "  " + kOwnToken + "\n"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"connected", true}, {"user", {{"id", "community-9"}}}, {"session", {{"expiresAt", 99}}}}));
  auto reqs = forum_.take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/me");
  EXPECT_EQ(bearer(reqs[0]), "Bearer " + kOwnToken);

  auto stored = stored_token();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("v1:")) << *stored;
  EXPECT_EQ(stored->find(kOwnToken), std::string::npos);

  // With its own token the board asks no identity first.
  r = call("community_list");
  ASSERT_TRUE(r) << r.error();
  reqs = forum_.take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/forum/posts?limit=20");
  EXPECT_EQ(bearer(reqs[0]), "Bearer " + kOwnToken);
}

TEST_F(CommunityTest, ConnectRefusals) {
  ASSERT_TRUE(call("community_connect", {{"token", kOwnToken}}));
  struct Case {
    json token;
    std::string want;
  } cases[] = {
      {"xx_" + std::string(43, 'a'), "社区会话凭据格式无效"},
      {"pl_" + std::string(42, 'a') + "+", "社区会话凭据格式无效"},
      {"pl_" + std::string(42, 'a') + ".", "社区会话凭据格式无效"},
      {"pl_" + std::string(44, 'a'), "社区会话凭据格式无效"},
      {std::string(101, 'a'), "token 不能为空且不能超过 100 字节"},
      {"   ", "token 不能为空且不能超过 100 字节"},
      {42, "token 不能为空且不能超过 100 字节"},
      // Well formed, but the backend does not know it.
      {"pl_" + std::string(43, 'z'), "社区会话已过期或撤销，请重新连接"},
  };
  forum_.take();
  for (const auto& c : cases) {
    auto r = call("community_connect", {{"token", c.token}});
    ASSERT_FALSE(r) << c.token.dump();
    EXPECT_EQ(r.error(), c.want) << c.token.dump();
  }
  EXPECT_EQ(forum_.take().size(), 1u);  // only the well-formed one reached the backend
  // The earlier token is still the one in use.
  ASSERT_TRUE(call("community_post", {{"id", "p1"}}));
  auto reqs = forum_.take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(bearer(reqs[0]), "Bearer " + kOwnToken);
}

TEST_F(CommunityTest, AppTokenIsCheckedBeforeEveryAction) {
  auto r = call("community_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["connected"], true);
  EXPECT_EQ((*r)["user"]["id"], "user-1");

  forum_.take();
  ASSERT_TRUE(call("community_post", {{"id", "p1"}}));
  auto reqs = forum_.take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/me");
  EXPECT_EQ(reqs[1].target, "/v1/forum/posts/p1");
  for (const auto& q : reqs) EXPECT_EQ(bearer(q), "Bearer " + kAppToken);

  // The backend names another user for the app token: nothing further is sent.
  forum_.set_user(kAppToken, "someone-else");
  for (const auto& action : {"community_status", "community_list", "community_remove", "community_unknown"}) {
    r = call(action, {{"id", "p1"}});
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error(), "云端身份不匹配，请重新连接社区") << action;
  }
  for (const auto& q : forum_.take()) EXPECT_EQ(q.target, "/v1/me");

  forum_.set_user(kAppToken, "user-1");
  r = call("community_unknown");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未知社区操作");
  EXPECT_EQ(forum_.take().size(), 1u);  // the identity request only
}

TEST_F(CommunityTest, DisconnectFallsBackToTheAppAccount) {
  ASSERT_TRUE(call("community_connect", {{"token", kOwnToken}}));
  auto r = call("community_disconnect");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"connected", false}}));
  EXPECT_EQ(stored_token(), "");
  forum_.take();
  r = call("community_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["user"]["id"], "user-1");
  auto reqs = forum_.take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(bearer(reqs[0]), "Bearer " + kAppToken);
}

TEST_F(CommunityTest, ASecondUserNeverUsesTheFirstUsersToken) {
  ASSERT_TRUE(call("community_connect", {{"token", kOwnToken}}));
  const std::string other_app_token = make_session_token('B');
  sign_in_as("user-2", other_app_token);
  forum_.take();

  auto r = call("community_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["user"]["id"], "user-2");
  ASSERT_TRUE(call("community_comment_remove", {{"postId", "p1"}, {"id", "c1"}}));
  for (const auto& q : forum_.take()) EXPECT_EQ(bearer(q), "Bearer " + other_app_token) << q.target;

  // The first user, back on the machine, finds the token again.
  sign_in_as("user-1", kAppToken);
  ASSERT_TRUE(call("community_list"));
  auto reqs = forum_.take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(bearer(reqs[0]), "Bearer " + kOwnToken);
}

TEST_F(CommunityTest, ClearingTheAppSessionForgetsTheToken) {
  ASSERT_TRUE(call("community_connect", {{"token", kOwnToken}}));
  ASSERT_TRUE(product_auth::clear_product_session(env_.state().store()));
  EXPECT_EQ(stored_token(), "");
}

TEST_F(CommunityTest, AnUnboundPlainTokenServesOnlyTheConfirmedUser) {
  env_.with_db([](Db& db) {
    return db.exec("CREATE TABLE IF NOT EXISTS community_session(id INTEGER PRIMARY KEY CHECK(id=1), token TEXT NOT "
                   "NULL);INSERT INTO community_session VALUES(1,'" + kOwnToken + "')").has_value();
  });
  // The backend says the plain token is community-9's, not user-1's.
  auto r = call("community_list");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "云端身份不匹配，请重新连接社区");
  forum_.set_user(kOwnToken, "user-1");
  forum_.take();
  ASSERT_TRUE(call("community_list"));
  auto reqs = forum_.take();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) EXPECT_EQ(bearer(q), "Bearer " + kOwnToken);
}

TEST_F(CommunityTest, IdRules) {
  ASSERT_TRUE(call("community_connect", {{"token", kOwnToken}}));
  const std::string too_long(161, 'a');
  struct Case {
    std::string action;
    json payload;
    std::string want;  // empty: passes
  } cases[] = {
      {"community_post", {{"id", "a/b"}}, "社区记录编号无效"},
      {"community_post", {{"id", "a?b"}}, "社区记录编号无效"},
      {"community_post", {{"id", "a%2F"}}, "社区记录编号无效"},
      {"community_post", {{"id", "a b"}}, "社区记录编号无效"},
      {"community_post", {{"id", ".."}}, "社区记录编号无效"},
      {"community_post", {{"id", "."}}, "社区记录编号无效"},
      {"community_post", {{"id", too_long}}, "id 不能为空且不能超过 160 字节"},
      {"community_post", {{"id", 7}}, "id 不能为空且不能超过 160 字节"},
      {"community_post", {{"id", " A_z.0:9@x- "}}, ""},
      {"community_post", {{"id", std::string(160, 'a')}}, ""},
      {"community_comment_remove", {{"postId", "../x"}, {"id", "a/b"}}, "社区记录编号无效"},
      {"community_comment_remove", {{"postId", too_long}, {"id", "a/b"}}, "postId 不能为空且不能超过 160 字节"},
      {"community_comment_remove", {{"postId", "p"}, {"id", "a/b"}}, "社区记录编号无效"},
  };
  forum_.take();
  std::size_t passed = 0;
  for (const auto& c : cases) {
    auto r = call(c.action, c.payload);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.payload.dump() << " " << r.error();
      ++passed;
    } else {
      ASSERT_FALSE(r) << c.payload.dump();
      EXPECT_EQ(r.error(), c.want) << c.payload.dump();
    }
  }
  auto reqs = forum_.take();
  ASSERT_EQ(reqs.size(), passed);  // a refused id sends nothing
  EXPECT_EQ(reqs[0].target, "/v1/forum/posts/A_z.0:9@x-");
}

TEST_F(CommunityTest, RequestWire) {
  ASSERT_TRUE(call("community_connect", {{"token", kOwnToken}}));
  forum_.take();
  struct Case {
    std::string action;
    json payload;
    std::string method, target, body;
  } cases[] = {
      {"community_list", {{"category", ""}, {"q", ""}}, "GET", "/v1/forum/posts?limit=20&category=&q=", ""},
      {"community_list", {{"q", "a b&c=中"}, {"before", 123}}, "GET",
       "/v1/forum/posts?limit=20&q=a+b%26c%3D%E4%B8%AD&before=123", ""},
      {"community_list", {{"before", nullptr}, {"category", "help"}}, "GET",
       "/v1/forum/posts?limit=20&category=help&before=null", ""},
      {"community_comments", {{"postId", "p"}}, "GET", "/v1/forum/posts/p/comments?after=0", ""},
      {"community_comments", {{"postId", "p"}, {"after", 25}}, "GET", "/v1/forum/posts/p/comments?after=25", ""},
      {"community_comments", {{"postId", "p"}, {"after", -1}}, "GET", "/v1/forum/posts/p/comments?after=0", ""},
      {"community_comments", {{"postId", "p"}, {"after", 2.5}}, "GET", "/v1/forum/posts/p/comments?after=0", ""},
      {"community_comments", {{"postId", "p"}, {"after", "7"}}, "GET", "/v1/forum/posts/p/comments?after=0", ""},
      {"community_create",
       {{"id", "n1"}, {"title", " T "}, {"body", "B"}, {"category", "chat"}, {"authorName", "阿"}, {"x", 1}},
       "POST", "/v1/forum/posts", R"({"authorName":"阿","body":"B","category":"chat","id":"n1","title":" T "})"},
      {"community_update", {{"id", "n1"}, {"title", 5}, {"body", "B2"}, {"expectedVersion", 3}}, "PUT",
       "/v1/forum/posts/n1", R"({"body":"B2","category":"","expectedVersion":3,"title":""})"},
      {"community_remove", {{"id", "n1"}}, "DELETE", "/v1/forum/posts/n1", R"({"expectedVersion":null})"},
      {"community_remove", {{"id", "n1"}, {"expectedVersion", "v7"}}, "DELETE", "/v1/forum/posts/n1",
       R"({"expectedVersion":"v7"})"},
      {"community_comment", {{"postId", "n1"}, {"id", "c1"}, {"body", "好"}, {"authorName", "乙"}}, "POST",
       "/v1/forum/posts/n1/comments", R"({"authorName":"乙","body":"好","id":"c1"})"},
      {"community_comment_remove", {{"postId", "n1"}, {"id", "c1"}}, "DELETE", "/v1/forum/posts/n1/comments/c1",
       ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.action, c.payload);
    ASSERT_TRUE(r) << c.action << " " << r.error();
    EXPECT_EQ(*r, (json{{"ok", true}}));  // the reply as received
    auto reqs = forum_.take();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method) << c.target;
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body) << c.target;
  }
}

TEST_F(CommunityTest, StatusMapping) {
  ASSERT_TRUE(call("community_connect", {{"token", kOwnToken}}));
  const Reply truncated = tandrel::testing::cut_short_reply("{\"posts\"");
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::text(401, "{}"), "社区会话已过期或撤销，请重新连接"},
      {Reply::text(403, "{}"), "只有作者可以修改或删除此内容"},
      {Reply::text(404, "{}"), "内容不存在或社区服务尚未更新"},
      {Reply::text(409, "{}"), "内容已变化，请刷新后重试"},
      {Reply::text(500, "{}"), "社区请求未完成（500），请检查输入后重试"},
      {Reply::text(302, ""), "社区请求未完成（302），请检查输入后重试"},
      {Reply::text(200, ""), "社区返回格式异常"},
      {truncated, "社区返回格式异常"},
  };
  for (const auto& c : cases) {
    forum_.set_forum([&c](const RecordedRequest&) { return c.reply; });
    auto r = call("community_list");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // A 401 leaves the stored token in place.
  EXPECT_TRUE(stored_token()->starts_with("v1:"));

  const std::string closed = tandrel::testing::closed_base_url();
  DispatchEnv offline(true, backend_at(closed));
  auto r = offline.call("community_status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "社区服务连接失败；内容尚未确认保存，请保留输入后重试");
}

TEST_F(CommunityTest, WithoutAnyCredential) {
  auto run = [&](std::string action) {
    std::promise<ActionResult> done;
    auto future = done.get_future();
    asio::co_spawn(
        env_.app().runtime().workers(),
        [](App& app, service::State& state, std::string action, std::promise<ActionResult>& done) -> Task<void> {
          done.set_value(co_await community::handle_community(app, state, std::nullopt, action, json::object()));
        }(env_.app(), env_.state(), std::move(action), done),
        asio::detached);
    return future.get();
  };
  auto r = run("community_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"connected", false}}));
  for (const auto& action : {"community_list", "community_unknown"}) {
    r = run(action);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "请先连接社区账号");
  }
  EXPECT_TRUE(forum_.take().empty());
}

TEST_F(CommunityTest, StandaloneWindowsAreRefused) {
  env_.seed_shop("demo-1");
  auto label = env_.open_bound_window("demo-1");
  auto r = env_.call("community_status", {{"accountId", "demo-1"}}, label);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请在主工作台使用vevu");
}
