// The signed-in user's routes over real HTTP: bearer refusals, the profile and
// the survey with their checks.
#include "backend_fixture.hpp"

namespace tandrel::testing {
namespace {

using AccountRoutes = BackendTest;

// One request to send with a bad token; a null body means none is sent.
struct Route {
  const char* method;
  const char* path;
  const char* body;
};
// The bodies are valid, so a 401 below comes from the token and not from a body check.
const Route kBearerRoutes[] = {
    {"GET", "/v1/me", nullptr},
    {"PUT", "/v1/me", R"({"displayName":"店主","phone":null,"completeOnboarding":true})"},
    {"POST", "/v1/me/survey", R"({"merchantType":"个人","discoverySource":"朋友"})"},
    {"POST", "/v1/auth/logout", nullptr},
};

TEST_F(AccountRoutes, EveryBearerRouteRefusesBadTokensWithAnEmpty401) {
  const std::string good = token_of(sign_in());
  const std::string revoked = token_of(sign_in());
  ASSERT_EQ(client_.call("POST", "/v1/auth/logout", std::nullopt, revoked).status, 200);
  // Right in form, "pl_" and 43 characters, yet issued to nobody.
  std::string unknown = "pl_" + std::string(43, 'x');
  std::string malformed = good;
  // Position 10 lies past the "pl_" prefix, and '+' is not in the token alphabet of letters,
  // digits, '_' and '-'. Cutting a good token to 45 characters, as below, leaves it one short of
  // 46.
  malformed[10] = '+';
  for (const auto& route : kBearerRoutes) {
    // A null pointer must not reach the std::string constructor, so it becomes an empty optional
    // here.
    auto body = route.body ? std::optional<std::string>(route.body) : std::nullopt;
    for (const auto& token : {std::optional<std::string>(), std::optional<std::string>(unknown),
                              std::optional<std::string>(malformed), std::optional<std::string>(good.substr(0, 45)),
                              std::optional<std::string>(revoked)}) {
      auto r = client_.call(route.method, route.path, body, token);
      EXPECT_EQ(r.status, 401) << route.method << " " << route.path << " " << token.value_or("(none)");
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(AccountRoutes, TheSchemeWordHasNoCaseButTheTokenIsExact) {
  const std::string token = token_of(sign_in());
  // A bare client, since this test has to set the Authorization text itself, down to the number of
  // spaces.
  HttpClient http{HttpOptions{}};
  auto status_with = [&](const std::string& header) {
    HttpRequest r;
    r.url = server_.base_url() + "/v1/me";
    r.headers.emplace_back("Authorization", header);
    return std::get<HttpResponse>(http.perform(r)).status;
  };
  EXPECT_EQ(status_with("Bearer " + token), 200);
  EXPECT_EQ(status_with("bearer " + token), 200);
  EXPECT_EQ(status_with("BEARER " + token), 200);
  EXPECT_EQ(status_with("Basic " + token), 401);
  // Exactly one space separates scheme and token; a second is not skipped.
  EXPECT_EQ(status_with("Bearer  " + token), 401);
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != token) EXPECT_EQ(status_with("Bearer " + upper), 401);
}

TEST_F(AccountRoutes, AnExpiredSessionAnswers401) {
  const std::string token = token_of(sign_in());
  // The real clock runs on meanwhile: stop a minute short, then step past.
  server_.advance_ms(30LL * 24 * 3600 * 1000 - 60'000);
  // Sessions last 30 days, 2,592,000,000 ms, which is past the range of a 32-bit int and so needs
  // the LL above. At 2,591,940,000 ms the token still works.
  EXPECT_EQ(client_.get("/v1/me", token).status, 200);
  // The two steps add up to the full 30 days, and real time has passed since sign-in, so the
  // session is over.
  server_.advance_ms(60'000);
  EXPECT_EQ(client_.get("/v1/me", token).status, 401);
}

TEST_F(AccountRoutes, MeAnswersTheUserAndTheSession) {
  json signed_in = sign_in("user-9");
  auto r = client_.get("/v1/me", token_of(signed_in));
  ASSERT_EQ(r.status, 200);
  json body = r.json_body();
  EXPECT_EQ(body["user"], signed_in["user"]);
  // Reading the profile does not extend the session: the expiry is the one given at sign-in.
  EXPECT_EQ(body["session"]["expiresAt"], signed_in["session"]["expiresAt"]);
}

TEST_F(AccountRoutes, ProfileSaveCompletesOnboarding) {
  const std::string token = token_of(sign_in());
  auto r = client_.call("PUT", "/v1/me",
                        R"({"displayName":"  小店主\u3000","phone":"138 0013 8000","completeOnboarding":true})", token);
  ASSERT_EQ(r.status, 200) << r.body;
  json user = r.json_body()["user"];
  EXPECT_EQ(user["id"], "user-7");
  EXPECT_EQ(user["displayName"], "小店主");
  EXPECT_EQ(user["phone"], "138 0013 8000");
  EXPECT_EQ(user["phoneVerified"], false);
  EXPECT_EQ(user["onboardingCompleted"], true);
  EXPECT_EQ(client_.get("/v1/me", token).json_body()["user"], user);
}

TEST_F(AccountRoutes, ProfileChecks) {
  const std::string token = token_of(sign_in());
  // This character takes three bytes in UTF-8, so 40 of them are 120 bytes. That name is accepted
  // and one character more is refused: the limit counts characters, not bytes.
  std::string forty_han;
  for (int i = 0; i < 40; ++i) forty_han += "店";
  struct Case {
    std::string body;
    long status;
  } cases[] = {
      {json{{"displayName", forty_han}, {"phone", nullptr}, {"completeOnboarding", true}}.dump(), 200},
      {json{{"displayName", forty_han + "店"}, {"phone", nullptr}}.dump(), 400},
      {R"({"displayName":"   ","phone":null})", 400},
      {R"({"displayName":7,"phone":null})", 400},
      {R"({"phone":null})", 400},
      {R"({"displayName":"店主","phone":"12"})", 400},
      {R"({"displayName":"店主","phone":"13800138000; DROP TABLE users"})", 400},
      {R"({"displayName":"店主","phone":13800138000})", 400},
      {R"({"displayName":"店主","phone":""})", 200},
      {R"({"displayName":"店主","completeOnboarding":"yes"})", 400},
      {R"({"displayName":"店主"})", 200},
      {R"(["displayName"])", 400},
      {"not json", 400},
      {"", 400},
  };
  // Rows run in order on one user, so the name left at the end comes from the last row answered
  // with 200, which sends no phone at all.
  for (const auto& c : cases) EXPECT_EQ(client_.call("PUT", "/v1/me", c.body, token).status, c.status) << c.body;
  // The refused saves left the last accepted one in place.
  EXPECT_EQ(client_.get("/v1/me", token).json_body()["user"]["displayName"], "店主");
}

TEST_F(AccountRoutes, AProfileSaveBasedOnAnOlderProfileIsRefusedWithTheNewerOne) {
  const std::string token = token_of(sign_in());
  auto put = [&](const json& body) { return client_.call("PUT", "/v1/me", body.dump(), token); };
  ASSERT_EQ(put({{"displayName", "店主"}, {"phone", "13800138000"}}).status, 200);
  // Another computer changes the phone; this one saves a name on the old profile.
  ASSERT_EQ(put({{"displayName", "店主"}, {"phone", "13900139000"}}).status, 200);
  // Read back before the stale save, to serve both as the expected conflict body and as proof that
  // nothing was written.
  const json newer = client_.get("/v1/me", token).json_body()["user"];
  // The base names the old phone, 13800138000, while 13900139000 is stored. The name in the base
  // still matches; one differing member is enough for a 409.
  auto stale = put({{"displayName", "新名字"}, {"phone", "13800138000"}, {"base", {{"displayName", "店主"}, {"phone", "13800138000"}}}});
  ASSERT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.json_body(), json({{"error", "version_conflict"}, {"user", newer}}));
  EXPECT_EQ(client_.get("/v1/me", token).json_body()["user"], newer);

  // Based on the stored profile, or on nothing (older clients): written.
  auto based = put({{"displayName", "新名字"}, {"phone", "13900139000"}, {"base", {{"displayName", "店主"}, {"phone", "13900139000"}}}});
  ASSERT_EQ(based.status, 200) << based.body;
  EXPECT_EQ(based.json_body()["user"]["displayName"], "新名字");
  // This also clears the stored phone, which the null phone in the next base has to match. That
  // base leaves out displayName, so a member it does not name is not compared.
  EXPECT_EQ(put({{"displayName", "又一个"}, {"phone", nullptr}}).status, 200);
  // A member the profile lacks counts as null; a base that is no object is refused.
  EXPECT_EQ(put({{"displayName", "再一个"}, {"phone", nullptr}, {"base", {{"phone", nullptr}, {"nickname", nullptr}}}}).status, 200);
  EXPECT_EQ(put({{"displayName", "店主"}, {"phone", nullptr}, {"base", "店主"}}).status, 400);
  EXPECT_EQ(client_.get("/v1/me", token).json_body()["user"]["displayName"], "再一个");
}

TEST_F(AccountRoutes, SurveyStoresBothAnswers) {
  const std::string token = token_of(sign_in());
  // Refused rows come first and the accepted one last, so the answers checked below are that
  // row's. The refusals cover a missing, a null, a blank and an overlong answer, the last of 65
  // bytes.
  struct Case {
    json body;
    long status;
  } cases[] = {
      {{{"merchantType", "个人卖家"}}, 400},
      {{{"merchantType", "个人卖家"}, {"discoverySource", nullptr}}, 400},
      {{{"merchantType", " "}, {"discoverySource", "朋友推荐"}}, 400},
      {{{"merchantType", std::string(65, 'm')}, {"discoverySource", "朋友推荐"}}, 400},
      {{{"merchantType", "个人卖家"}, {"discoverySource", "朋友推荐"}}, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_.post("/v1/me/survey", c.body, token).status, c.status) << c.body.dump();
  json user = client_.get("/v1/me", token).json_body()["user"];
  EXPECT_EQ(user["merchantType"], "个人卖家");
  EXPECT_EQ(user["discoverySource"], "朋友推荐");
  EXPECT_EQ(user["surveyCompleted"], true);
}

}  // namespace
}  // namespace tandrel::testing
