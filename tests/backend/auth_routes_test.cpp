// Sign-in routes of the backend over real HTTP on a loopback port.
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include "backend/backend.hpp"
#include "backend_fixture.hpp"
#include "platform/crypto.hpp"

namespace tandrel::testing {
namespace {

const std::regex kTokenChars("[A-Za-z0-9_-]{43}");

using AuthRoutes = BackendTest;

TEST_F(AuthRoutes, StartOpensAnAttemptOnTheTenantHost) {
  const auto before = now_ms();
  json a = start_attempt();
  const std::string id = a["id"], proof = a["proof"];
  EXPECT_TRUE(std::regex_match(id, kTokenChars)) << id;
  EXPECT_TRUE(std::regex_match(proof, kTokenChars)) << proof;
  EXPECT_NE(id, proof);
  EXPECT_EQ(a["authorizationUrl"], "https://" + Settings{}.tenant_host + "/oidc/auth?state=" + id);
  const auto expires = a["expiresAt"].get<std::int64_t>();
  EXPECT_GE(expires, before + 300'000);
  EXPECT_LE(expires, now_ms() + 300'000);
  EXPECT_NE(start_attempt()["id"], id);
}

TEST_F(AuthRoutes, PendingUntilApprovedThenOneSessionAndTheAttemptIsConsumed) {
  json a = start_attempt();
  EXPECT_EQ(poll(a).status, 202);
  EXPECT_EQ(poll(a).status, 202);
  ASSERT_TRUE(server_.backend().approve(a["id"], "user-7"));
  const auto before = now_ms();
  auto done = poll(a);
  ASSERT_EQ(done.status, 200) << done.body;
  json body = done.json_body();
  const std::string token = body["token"];
  EXPECT_EQ(token.substr(0, 3), "pl_");
  EXPECT_TRUE(std::regex_match(token.substr(3), kTokenChars)) << token;
  EXPECT_EQ(body["user"]["id"], "user-7");
  EXPECT_EQ(body["user"]["onboardingCompleted"], false);
  const auto expires = body["session"]["expiresAt"].get<std::int64_t>();
  EXPECT_GE(expires, before + 30LL * 24 * 3600 * 1000);
  EXPECT_LE(expires, now_ms() + 30LL * 24 * 3600 * 1000);
  // Consumed: the same id and proof never yield a second session.
  EXPECT_EQ(poll(a).status, 401);
  EXPECT_EQ(client_.get("/v1/me", token).status, 200);
}

TEST_F(AuthRoutes, StatusRefusalsAnswer401WithoutSpendingTheAttempt) {
  json a = start_attempt();
  const std::string id = a["id"], proof = a["proof"];
  std::string first_off = proof, last_off = proof;
  first_off[0] = first_off[0] == 'A' ? 'B' : 'A';
  last_off.back() = last_off.back() == 'A' ? 'B' : 'A';
  const std::string other_id = std::string(43, 'Q');
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"unknown id", {{"id", other_id}, {"proof", proof}}},
      {"id of another form", {{"id", "short"}, {"proof", proof}}},
      {"proof off in its first character", {{"id", id}, {"proof", first_off}}},
      {"proof off in its last character", {{"id", id}, {"proof", last_off}}},
      {"proof cut short", {{"id", id}, {"proof", proof.substr(0, 42)}}},
      {"proof too long", {{"id", id}, {"proof", proof + "A"}}},
      {"empty proof", {{"id", id}, {"proof", ""}}},
  };
  ASSERT_TRUE(server_.backend().approve(id, "user-7"));
  for (const auto& c : cases) {
    auto r = client_.post("/v1/auth/status", c.body);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
  }
  // None of the refusals spent or changed the attempt.
  EXPECT_EQ(poll(a).status, 200);
}

TEST_F(AuthRoutes, AnExpiredAttemptAnswers401AndCannotBeApproved) {
  json a = start_attempt();
  server_.advance_ms(300'000);
  EXPECT_EQ(poll(a).status, 401);
  EXPECT_FALSE(server_.backend().approve(a["id"], "user-7"));
  auto page = client_.get("/v1/auth/callback?state=" + a["id"].get<std::string>());
  EXPECT_EQ(page.status, 400);
}

TEST_F(AuthRoutes, CallbackApprovesNothingAndNamesTheAttemptForTheOperator) {
  json a = start_attempt();
  const std::string id = a["id"];
  // Whatever user the caller names, the return path approves no one.
  for (std::string q : {"", "&user=shop.owner", "&user=operator-1&uid=x"}) {
    auto page = client_.get("/v1/auth/callback?state=" + id + q);
    EXPECT_EQ(page.status, 200) << q;
    EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find(id), std::string::npos) << q;
    EXPECT_NE(page.body.find("运营者确认"), std::string::npos) << q;
    EXPECT_EQ(page.body.find("登录成功"), std::string::npos) << q;
    EXPECT_EQ(poll(a).status, 202) << q;
  }
  // The operator's approval is what signs the attempt in.
  ASSERT_TRUE(server_.backend().approve(id, "user-7"));
  auto page = client_.get("/v1/auth/callback?state=" + id + "&user=shop.owner");
  EXPECT_NE(page.body.find("登录成功"), std::string::npos);
  auto done = poll(a);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json_body()["user"]["id"], "user-7");

  // Unknown, malformed and missing states, and markup in the query, get the fixed refusal page.
  for (std::string q : {"?state=" + std::string(43, 'Z'), std::string("?state=%3Cscript%3E"), std::string("")}) {
    auto bad = client_.get("/v1/auth/callback" + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.body.find("script"), std::string::npos) << q;
  }
}

TEST_F(AuthRoutes, OperatorApprovalRefusesUnknownAttemptsAndBadUserIds) {
  json a = start_attempt();
  EXPECT_FALSE(server_.backend().approve(std::string(43, 'Z'), "user-7"));
  EXPECT_FALSE(server_.backend().approve(a["id"], ""));
  EXPECT_FALSE(server_.backend().approve(a["id"], "bad user"));
  EXPECT_FALSE(server_.backend().approve(a["id"], std::string(65, 'u')));
  EXPECT_EQ(poll(a).status, 202);
}

TEST_F(AuthRoutes, ConcurrentPollsOfOneApprovedAttemptYieldOneSession) {
  json a = start_attempt();
  ASSERT_TRUE(server_.backend().approve(a["id"], "user-7"));
  std::vector<std::future<long>> polls;
  for (int i = 0; i < 12; ++i)
    polls.push_back(std::async(std::launch::async, [&] { return poll(a).status; }));
  int ok = 0, refused = 0;
  for (auto& p : polls) {
    long s = p.get();
    ok += s == 200;
    refused += s == 401;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 11);
}

TEST_F(AuthRoutes, LogoutRevokesTheTokenOnly) {
  const std::string t1 = token_of(sign_in("user-7"));
  const std::string t2 = token_of(sign_in("user-7"));
  EXPECT_EQ(client_.call("POST", "/v1/auth/logout", std::nullopt, t1).status, 200);
  EXPECT_EQ(client_.get("/v1/me", t1).status, 401);
  EXPECT_EQ(client_.call("POST", "/v1/auth/logout", std::nullopt, t1).status, 401);
  EXPECT_EQ(client_.get("/v1/me", t2).status, 200);
}

TEST_F(AuthRoutes, TokensAndProofsAreStoredOnlyAsDigests) {
  json a = start_attempt();
  const std::string proof = a["proof"];
  ASSERT_TRUE(server_.backend().approve(a["id"], "user-7"));
  auto done = poll(a);
  ASSERT_EQ(done.status, 200);
  const std::string token = done.json_body()["token"];
  // Every byte the database wrote, main file and write-ahead log alike.
  std::string bytes;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::ifstream f(server_.db_path() + suffix, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find(token.substr(3)), std::string::npos);
  EXPECT_NE(bytes.find(crypto::sha256_hex(token)), std::string::npos);
  // The start and the status request: two lines, neither holding a secret.
  auto lines = server_.wait_log_lines(2);
  EXPECT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token.substr(3)), std::string::npos) << line;
    EXPECT_EQ(line.find(proof), std::string::npos) << line;
  }
}

class AutoApprove : public BackendTest {
 protected:
  AutoApprove() : BackendTest(LocalBackend::Options{.auto_approve = "local-user"}) {}
};

TEST_F(AutoApprove, FirstPollSignsInAsTheConfiguredUser) {
  json a = start_attempt();
  auto done = poll(a);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body()["user"]["id"], "local-user");
  EXPECT_EQ(poll(a).status, 401);
  // A user exists once; the second sign-in finds the same record.
  auto second = sign_in("local-user");
  EXPECT_EQ(second["user"]["createdAt"], done.json_body()["user"]["createdAt"]);
}

TEST_F(AutoApprove, TheCallbackApprovesOnlyAsTheConfiguredUser) {
  json a = start_attempt();
  auto page = client_.get("/v1/auth/callback?state=" + a["id"].get<std::string>() + "&user=operator-1");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("登录成功"), std::string::npos);
  auto done = poll(a);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json_body()["user"]["id"], "local-user");
}

class AttemptCap : public BackendTest {
 protected:
  AttemptCap() : BackendTest(LocalBackend::Options{.max_open_attempts = 2}) {}
};

TEST_F(AttemptCap, TooManyOpenAttemptsAnswer429UntilTheyExpire) {
  start_attempt();
  start_attempt();
  EXPECT_EQ(client_.post("/v1/auth/start", json::object()).status, 429);
  server_.advance_ms(300'000);
  EXPECT_EQ(client_.post("/v1/auth/start", json::object()).status, 200);
}

}  // namespace
}  // namespace tandrel::testing
