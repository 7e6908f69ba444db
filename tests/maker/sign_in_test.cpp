// The app-account actions against the real backend, in-process on a loopback
// port, with the fault proxy in front for the answers a real backend would
// rarely give.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/workspace.hpp"
#include "fakes/fault_proxy.hpp"
#include "maker/cloud.hpp"
#include "maker/sign_in.hpp"
#include "maker/sign_in_window.hpp"
#include "support/backend_client.hpp"
#include "support/dispatch_env.hpp"
#include "support/local_backend.hpp"

namespace tandrel::testing {
namespace {

using fakes::Fault;
using product_auth::kSignInLabel;

std::string error_of(const ActionResult& r) { return r ? "<success: " + r->dump() + ">" : r.error(); }

// Shifts the program's clock (not the backend's) for one test.
struct ClockShift {
  explicit ClockShift(std::int64_t ms) { set_clock_offset_ms(ms); }
  ~ClockShift() { set_clock_offset_ms(0); }
};

Settings proxied(const std::string& base) {
  Settings s;
  s.backend_base_url = base;
  s.http_timeout_ms = 30000;  // ends only a hung request, whatever the load
  return s;
}

class SignIn : public ::testing::Test {
 protected:
  SignIn() : proxy_(backend_.base_url()), env_(false, proxied(proxy_.base_url())), client_(backend_.base_url()) {
    // The cloud sync after each app-account action asks the same backend for
    // /v1/me; holding its run guard keeps those cycles refused at once, so the
    // requests (and scripted faults) here are the sign-in's alone.
    EXPECT_TRUE(env_.app().state<cloud::Backup>().try_begin_run());
  }

  ActionResult call(const std::string& action, json payload = json::object()) {
    return env_.call(action, std::move(payload));
  }
  // The handler itself, without the dispatcher's gate.
  ActionResult direct(const std::string& action, json payload = json::object()) {
    std::promise<ActionResult> done;
    auto future = done.get_future();
    auto run = [](App& app, std::promise<ActionResult>& done, std::string action, json payload) -> Task<void> {
      auto& auth = app.state<product_auth::Auth>();
      auto& state = app.state<service::State>();
      done.set_value(co_await product_auth::handle_app_auth(app, auth, state, action, payload));
    };
    asio::co_spawn(env_.app().runtime().workers(), run(env_.app(), done, action, std::move(payload)), asio::detached);
    return future.get();
  }
  bool window_open() { return env_.shell().window(std::string(kSignInLabel)).has_value(); }
  std::size_t sent(const std::string& path) { return proxy_.requests_to(path).size(); }
  std::optional<product_auth::ProductSession> stored() {
    return env_.with_db([](Db& db) {
      auto s = product_auth::load_product_session(db);
      if (!s) throw std::runtime_error(s.error());
      return *s;
    });
  }
  std::optional<std::string> owner() {
    return env_.with_db([](Db& db) { return *workspace_owner(db); });
  }
  // A started attempt: the reply and the attempt id from the window's address.
  std::string start() {
    auto r = call("app_auth_start");
    EXPECT_TRUE(r) << error_of(r);
    auto w = env_.shell().window(std::string(kSignInLabel));
    EXPECT_TRUE(w.has_value());
    if (!w) return "";
    const std::string url = w->spec.url;
    return url.substr(url.find("state=") + 6);
  }
  // The whole road: start, the operator's approval, poll.
  json sign_in(const std::string& user = "owner-1") {
    const std::string id = start();
    EXPECT_TRUE(backend_.backend().approve(id, user));
    auto done = call("app_auth_poll", {{"callback", true}});
    EXPECT_TRUE(done) << error_of(done);
    return done ? *done : json();
  }
  // A sign-in reply body as a backend would send it, for forced answers.
  static json reply_body(std::int64_t expires_in = 3'600'000) {
    return {{"token", "pl_" + std::string(43, 'T')},
            {"user", {{"id", "owner-1"}, {"onboardingCompleted", false}}},
            {"session", {{"expiresAt", now_ms() + expires_in}}}};
  }
  static json attempt_body(std::int64_t expires_in = 300'000) {
    return {{"id", std::string(43, 'i')},
            {"proof", std::string(43, 'p')},
            {"authorizationUrl", "https://" + Settings{}.tenant_host + "/oidc/auth?state=x"},
            {"expiresAt", now_ms() + expires_in}};
  }

  LocalBackend backend_;
  fakes::FaultProxy proxy_;
  DispatchEnv env_;
  BackendClient client_;
};

// The sign-in completed and was stored; that the session cannot be read back
// for the usage event afterwards does not turn it into a failure.
TEST_F(SignIn, ACompletedSignInIsAnsweredEvenWhenItsEventCannotBeQueued) {
  const std::string id = start();
  ASSERT_TRUE(backend_.backend().approve(id, "owner-1"));
  // When the poll closes the sign-in window (after the save), a holder fails
  // half way and leaves the store unusable for the re-read that follows.
  ASSERT_TRUE(env_.shell().run_main([this] {
    env_.shell().on_destroyed(std::string(kSignInLabel), [this] {
      try {
        auto guard = lock_db(env_.state().store());
        throw std::runtime_error("half done");
      } catch (const std::runtime_error&) {
      }
    });
    return true;
  }));
  auto done = call("app_auth_poll", {{"callback", true}});
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ((*done)["connected"], true);
  EXPECT_TRUE(env_.state().store().broken());
}

TEST_F(SignIn, TheWholeRoadOpensTheGateAndMovesTheWorkspace) {
  // A signed-out workspace that was bound before keeps its records to itself.
  env_.with_db([](Db& db) {
    workspace_owner(db).value();
    db.exec("INSERT INTO workspace_identity VALUES(1,'')").value();
    return 0;
  });
  env_.put("rules", "demo-a", "local-rule", {{"id", "local-rule"}, {"accountId", "demo-a"}});
  EXPECT_EQ(error_of(call("snapshot")).rfind("AUTH_REQUIRED: ", 0), 0u);

  const std::string id = start();
  auto w = env_.shell().window(std::string(kSignInLabel));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.url, "https://" + Settings{}.tenant_host + "/oidc/auth?state=" + id);
  EXPECT_EQ(w->spec.title, "微信扫码登录 · Tandrel");
  EXPECT_EQ(w->spec.width, 460);
  EXPECT_EQ(w->spec.height, 650);
  EXPECT_FALSE(w->spec.bridge);

  auto pending = call("app_auth_poll", {{"callback", true}});
  ASSERT_TRUE(pending) << error_of(pending);
  EXPECT_EQ(*pending, (json{{"connected", false}, {"pending", true}}));

  // The operator approves; the window then comes back to the backend's return path.
  ASSERT_TRUE(backend_.backend().approve(id, "owner-1"));
  ASSERT_EQ(client_.get("/v1/auth/callback?state=" + id).status, 200);
  env_.take_lines();
  const std::string back = proxy_.base_url() + "/v1/auth/callback?state=" + id;
  EXPECT_TRUE(env_.shell().run_main([&] { return env_.shell().user_navigate(std::string(kSignInLabel), back); }));
  EXPECT_EQ(DispatchEnv::events(env_.take_lines(), "product-login-returned").size(), 2u);  // main and the sign-in window

  auto done = call("app_auth_poll", {{"callback", true}});
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ((*done)["connected"], true);
  EXPECT_EQ((*done)["user"]["id"], "owner-1");
  EXPECT_EQ((*done)["user"]["onboardingCompleted"], false);
  EXPECT_TRUE((*done)["session"]["expiresAt"].is_number_integer());
  EXPECT_FALSE(window_open());
  EXPECT_EQ(owner(), "owner-1");
  auto session = stored();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, "owner-1");

  // The stored token opens the backend, and is not in the database as text.
  EXPECT_EQ(client_.get("/v1/me", session->token).status, 200);
  std::ifstream db(env_.app().shell().data_dir().value() + "/assistant.sqlite3", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), {});
  std::ifstream wal(env_.app().shell().data_dir().value() + "/assistant.sqlite3-wal", std::ios::binary);
  bytes.append(std::istreambuf_iterator<char>(wal), {});
  EXPECT_EQ(bytes.find(session->token.substr(3)), std::string::npos);

  auto snap = call("snapshot");
  ASSERT_TRUE(snap) << error_of(snap);
  for (const auto& rule : (*snap)["rules"]) EXPECT_NE(rule["id"], "local-rule");

  // Signing out returns the workspace, with its rule, to the local owner.
  auto out = call("app_auth_logout");
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(*out, (json{{"connected", false}}));
  EXPECT_EQ(client_.get("/v1/me", session->token).status, 401);
  EXPECT_EQ(error_of(call("snapshot")).rfind("AUTH_REQUIRED: ", 0), 0u);
  EXPECT_EQ(owner(), "");
  EXPECT_TRUE(env_.find("rules", "demo-a", "local-rule"));
}

TEST_F(SignIn, StartRefusals) {
  // Each answer is made at its turn, and "too far ahead" is a minute past the
  // limit: an expiry counted from when the table was built drifted under it
  // on a loaded machine.
  using MakeFault = std::function<Fault()>;
  auto edited = [](std::function<void(json&)> change) -> MakeFault {
    return [change] {
      json b = attempt_body();
      change(b);
      return Fault::with_body(b.dump());
    };
  };
  struct Case {
    const char* name;
    MakeFault fault;
    const char* error;
  } cases[] = {
      {"dropped connection", [] { return Fault::dropped(); }, "无法发起登录，请稍后重试"},
      {"raw garbage", [] { Fault f; f.raw = "garbage\r\n\r\n"; return f; }, "无法发起登录，请稍后重试"},
      {"too many", [] { return Fault::with_status(429, "{}"); }, "登录请求过于频繁或服务暂不可用"},
      {"server error", [] { return Fault::with_status(500); }, "登录请求过于频繁或服务暂不可用"},
      {"redirect", [] { return Fault::with_status(302); }, "登录请求过于频繁或服务暂不可用"},
      {"not JSON", [] { return Fault::with_body("<html>"); }, "登录响应无效"},
      {"an array", [] { return Fault::with_body("[]"); }, "登录响应无效"},
      {"no proof", edited([](json& b) { b.erase("proof"); }), "登录响应无效"},
      {"expiry as text", edited([](json& b) { b["expiresAt"] = "soon"; }), "登录响应无效"},
      {"expiry as float", edited([](json& b) { b["expiresAt"] = now_ms() + 1000.5; }), "登录响应无效"},
      {"address unparsable", edited([](json& b) { b["authorizationUrl"] = "::"; }), "登录地址无效"},
      {"address elsewhere",
       edited([](json& b) { b["authorizationUrl"] = "https://phish.example/oidc/auth?state=x"; }),
       "登录地址不受信任"},
      {"id too short", edited([](json& b) { b["id"] = std::string(42, 'i'); }), "登录请求无效"},
      {"proof with a plus", edited([](json& b) { b["proof"] = std::string(42, 'p') + "+"; }), "登录请求无效"},
      {"already expired", [] { return Fault::with_body(attempt_body(-1).dump()); }, "登录请求无效"},
      {"too far ahead", [] { return Fault::with_body(attempt_body(420'000).dump()); }, "登录请求无效"},
  };
  for (auto& c : cases) {
    proxy_.script("POST", "/v1/auth/start", c.fault());
    EXPECT_EQ(error_of(call("app_auth_start")), c.error) << c.name;
    EXPECT_FALSE(window_open()) << c.name;
  }
  // Nothing was kept: a poll finds no attempt.
  EXPECT_EQ(*call("app_auth_poll"), (json{{"connected", false}}));
  // Exactly six minutes ahead is still accepted.
  proxy_.script("POST", "/v1/auth/start", Fault::with_body(attempt_body(360'000).dump()));
  auto ok = call("app_auth_start");
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_TRUE(window_open());
}

TEST_F(SignIn, StartWhileSignedInAnswersTheStatusAndSendsNothing) {
  sign_in();
  const auto before = sent("/v1/auth/start");
  auto r = call("app_auth_start");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["connected"], true);
  EXPECT_EQ(sent("/v1/auth/start"), before);
  EXPECT_FALSE(window_open());
}

TEST_F(SignIn, ASecondStartReplacesTheAttemptAndItsWindow) {
  const std::string first = start();
  const std::string second = start();
  EXPECT_NE(first, second);
  ASSERT_TRUE(backend_.backend().approve(second, "owner-1"));
  auto r = call("app_auth_poll", {{"callback", true}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["connected"], true);
  auto polls = proxy_.requests_to("/v1/auth/status");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(json::parse(polls[0].body)["id"], second);
}

TEST_F(SignIn, PollsAreSpacedUnlessTheWindowCameBack) {
  start();
  ASSERT_TRUE(call("app_auth_poll"));
  EXPECT_EQ(sent("/v1/auth/status"), 1u);
  {
    // The clock held a minute back, so that the time this machine takes between
    // the polls cannot carry them past the spacing.
    ClockShift held(-60'000);
    auto r = call("app_auth_poll", {{"callback", false}});
    EXPECT_EQ(*r, (json{{"connected", false}, {"pending", true}}));
    EXPECT_EQ(sent("/v1/auth/status"), 1u);
    r = call("app_auth_poll", {{"callback", "yes"}});  // only JSON true counts
    EXPECT_EQ(sent("/v1/auth/status"), 1u);
    r = call("app_auth_poll", {{"callback", true}});
    EXPECT_EQ(sent("/v1/auth/status"), 2u);
  }
  // Back to the real time: a minute after the last poll.
  ASSERT_TRUE(call("app_auth_poll"));
  EXPECT_EQ(sent("/v1/auth/status"), 3u);
  // The body carries the attempt's id and proof, and nothing else.
  json body = json::parse(proxy_.requests_to("/v1/auth/status").back().body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_TRUE(body["id"].is_string() && body["proof"].is_string());
}

TEST_F(SignIn, AnAttemptEndsAtItsExpiryOrWhenTheWindowIsClosed) {
  start();
  {
    ClockShift at_expiry(300'000);
    auto r = call("app_auth_poll", {{"callback", true}});
    EXPECT_EQ(*r, (json{{"connected", false}, {"expired", true}}));
    EXPECT_EQ(sent("/v1/auth/status"), 0u);
    EXPECT_FALSE(window_open());
  }
  start();
  env_.shell().run_main([&] { env_.shell().user_close(std::string(kSignInLabel)); });
  auto r = call("app_auth_poll", {{"callback", true}});
  EXPECT_EQ(*r, (json{{"connected", false}, {"cancelled", true}}));
  EXPECT_EQ(*call("app_auth_poll", {{"callback", true}}), (json{{"connected", false}}));
  EXPECT_EQ(sent("/v1/auth/status"), 0u);
}

TEST_F(SignIn, StatusAnswersOfThePoll) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;  // empty: a reply
    json reply;
    bool attempt_stays;
  } cases[] = {
      {"dropped", Fault::dropped(), "正在等待扫码确认", {}, true},
      {"server error", Fault::with_status(503), "暂时无法确认登录，请重试", {}, true},
      {"forbidden", Fault::with_status(403), "暂时无法确认登录，请重试", {}, true},
      {"pending", Fault::with_status(202), "", {{"connected", false}, {"pending", true}}, true},
      {"not JSON", Fault::with_body("ok"), "登录结果无效", {}, true},
      {"token of another form",
       Fault::with_body([] { json b = reply_body(); b["token"] = "pl_short"; return b.dump(); }()), "登录凭据无效", {},
       true},
      {"no token", Fault::with_body([] { json b = reply_body(); b.erase("token"); return b.dump(); }()), "登录凭据无效",
       {}, true},
      {"empty user id", Fault::with_body([] { json b = reply_body(); b["user"]["id"] = ""; return b.dump(); }()),
       "用户信息无效", {}, true},
      {"user id of 200 bytes",
       Fault::with_body([] { json b = reply_body(); b["user"]["id"] = std::string(200, 'u'); return b.dump(); }()),
       "用户信息无效", {}, true},
      {"numeric user id", Fault::with_body([] { json b = reply_body(); b["user"]["id"] = 7; return b.dump(); }()),
       "用户信息无效", {}, true},
      {"expiry as float",
       Fault::with_body([] { json b = reply_body(); b["session"]["expiresAt"] = now_ms() + 3'600'000.5; return b.dump(); }()),
       "登录有效期无效", {}, true},
      {"expiry past 60 days", Fault::with_body(reply_body(5'184'000'000 + 60'000).dump()), "登录有效期无效", {}, true},
      {"expiry in the past", Fault::with_body(reply_body(-1).dump()), "登录有效期无效", {}, true},
      {"onboarding not a boolean",
       Fault::with_body([] { json b = reply_body(); b["user"]["onboardingCompleted"] = "no"; return b.dump(); }()),
       "登录资料无效，请更新登录服务", {}, true},
      {"attempt over", Fault::with_status(401), "", {{"connected", false}, {"expired", true}}, false},
  };
  for (auto& c : cases) {
    start();
    proxy_.script("POST", "/v1/auth/status", c.fault);
    auto r = call("app_auth_poll", {{"callback", true}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.reply) << c.name;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.name;
    }
    EXPECT_EQ(window_open(), c.attempt_stays) << c.name;
    EXPECT_FALSE(stored()) << c.name;
    if (c.attempt_stays) {
      // The attempt is still there: the real backend answers the next poll.
      auto again = call("app_auth_poll", {{"callback", true}});
      EXPECT_EQ(*again, (json{{"connected", false}, {"pending", true}})) << c.name;
    }
  }
  // A sign-in reply that passes every check is taken as it is.
  start();
  proxy_.script("POST", "/v1/auth/status", Fault::with_body(reply_body(5'184'000'000 - 60'000).dump()));
  auto r = call("app_auth_poll", {{"callback", true}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(stored()->token, "pl_" + std::string(43, 'T'));
}

TEST_F(SignIn, StatusIsConfirmedEveryFiveMinutes) {
  sign_in();
  EXPECT_EQ(*call("app_auth_status"), *call("app_auth_status"));
  EXPECT_EQ(sent("/v1/me"), 0u);
  // Within five minutes the stored answer stands, whatever the backend would say.
  // A minute short of them: the real time this machine takes to get here counts too.
  proxy_.script("GET", "/v1/me", Fault::with_status(401), 0);
  {
    ClockShift almost(240'000);
    auto r = call("app_auth_status");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ((*r)["connected"], true);
    EXPECT_EQ(sent("/v1/me"), 0u);
  }
  proxy_.clear();
  ClockShift later(300'000);
  // The backend's newer profile is taken.
  auto token = stored()->token;
  ASSERT_EQ(client_.call("PUT", "/v1/me", R"({"displayName":"新名字","phone":null})", token).status, 200);
  auto r = call("app_auth_status");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["user"]["displayName"], "新名字");
  EXPECT_FALSE(r->contains("offline"));
  EXPECT_EQ(sent("/v1/me"), 1u);
  EXPECT_EQ(proxy_.requests_to("/v1/me")[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(stored()->profile["displayName"], "新名字");
  ASSERT_TRUE(call("app_auth_status"));
  EXPECT_EQ(sent("/v1/me"), 1u);
}

TEST_F(SignIn, StatusOfflineAndRefusedAnswers) {
  sign_in();
  ClockShift later(300'000);
  for (Fault f : {Fault::dropped(), Fault::with_status(500), Fault::with_body("not json")}) {
    proxy_.script("GET", "/v1/me", f);
    auto r = call("app_auth_status");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ((*r)["connected"], true);
    EXPECT_EQ((*r)["offline"], true);
  }
  // Offline answers leave the check due: each call above asked.
  EXPECT_EQ(sent("/v1/me"), 3u);

  proxy_.script("GET", "/v1/me", Fault::with_body(R"({"user":{"id":"someone-else"}})"));
  EXPECT_EQ(error_of(call("app_auth_status")), "登录身份不一致");
  EXPECT_TRUE(stored());

  proxy_.script("GET", "/v1/me", Fault::with_status(401));
  EXPECT_EQ(*call("app_auth_status"), (json{{"connected", false}, {"expired", true}}));
  EXPECT_FALSE(stored());
  EXPECT_EQ(owner(), "");
  EXPECT_EQ(error_of(call("snapshot")).rfind("AUTH_REQUIRED: ", 0), 0u);
}

TEST_F(SignIn, StatusRebindsAWorkspaceThatBelongsToSomeoneElse) {
  sign_in("owner-1");
  env_.with_db([](Db& db) {
    switch_workspace(db, "").value();
    return 0;
  });
  auto r = call("app_auth_status");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["connected"], true);
  EXPECT_EQ(owner(), "owner-1");
}

TEST_F(SignIn, ProfileSave) {
  sign_in();
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "名";
  EXPECT_EQ(error_of(call("app_auth_profile", {{"displayName", " \u3000 "}})), "昵称请填写 1–40 个字");
  EXPECT_EQ(error_of(call("app_auth_profile", {{"displayName", forty + "名"}})), "昵称请填写 1–40 个字");
  EXPECT_EQ(error_of(call("app_auth_profile", {{"displayName", 5}})), "昵称请填写 1–40 个字");
  EXPECT_EQ(sent("/v1/me"), 0u);

  auto r = call("app_auth_profile", {{"displayName", "\u3000" + forty + " "}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["user"]["displayName"], forty);
  EXPECT_EQ((*r)["user"]["onboardingCompleted"], true);
  json sent_body = json::parse(proxy_.requests_to("/v1/me").back().body);
  EXPECT_EQ(sent_body, (json{{"displayName", forty}, {"phone", nullptr}, {"completeOnboarding", true}}));
  EXPECT_EQ(stored()->profile["displayName"], forty);

  // The phone goes as the page gave it; the backend refuses a bad one.
  EXPECT_EQ(error_of(call("app_auth_profile", {{"displayName", "店主"}, {"phone", "12"}})),
            "资料未保存，请检查手机号及必填信息");
  EXPECT_EQ(json::parse(proxy_.requests_to("/v1/me").back().body)["phone"], "12");
}

TEST_F(SignIn, AProfileSaveOverAChangeMadeOnAnotherComputerIsRefusedAndTakesTheNewerProfile) {
  sign_in();
  ASSERT_TRUE(call("app_auth_profile", {{"displayName", "店主"}, {"phone", "13800138000"}}));
  const std::string token = stored()->token;
  ASSERT_EQ(client_.call("PUT", "/v1/me", R"({"displayName":"店主","phone":"13900139000"})", token).status, 200);
  const json newer = client_.get("/v1/me", token).json_body()["user"];

  const json old_base = {{"displayName", "店主"}, {"phone", "13800138000"}};
  auto r = call("app_auth_profile", {{"displayName", "新名字"}, {"phone", "13800138000"}, {"base", old_base}});
  EXPECT_EQ(error_of(r), "记录已被其他窗口修改，请刷新后重试");
  EXPECT_EQ(json::parse(proxy_.requests_to("/v1/me").back().body)["base"], old_base);
  EXPECT_EQ(client_.get("/v1/me", token).json_body()["user"], newer);
  // The status the page asks next carries the newer profile for its form.
  EXPECT_EQ(stored()->profile, newer);

  auto again = call("app_auth_profile", {{"displayName", "新名字"}, {"phone", "13900139000"},
                                         {"base", {{"displayName", "店主"}, {"phone", "13900139000"}}}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ((*again)["user"]["displayName"], "新名字");
  EXPECT_EQ((*again)["user"]["phone"], "13900139000");
}

TEST_F(SignIn, ProfileAndSurveyRefusals) {
  sign_in();
  struct Case {
    const char* name;
    Fault fault;
    const char* error;
  } cases[] = {
      {"dropped", Fault::dropped(), "资料未保存，请联网重试"},
      {"server error", Fault::with_status(500), "资料未保存，请检查手机号及必填信息"},
      {"not JSON", Fault::with_body("{"), "资料响应无效"},
      {"someone else", Fault::with_body(R"({"user":{"id":"owner-2"}})"), "账号资料身份不一致"},
      {"no user", Fault::with_body(R"({"ok":true})"), "账号资料身份不一致"},
  };
  for (const char* action : {"app_auth_profile", "app_auth_survey"}) {
    const std::string path = std::string(action) == "app_auth_profile" ? "/v1/me" : "/v1/me/survey";
    const std::string method = std::string(action) == "app_auth_profile" ? "PUT" : "POST";
    for (auto& c : cases) {
      proxy_.script(method, path, c.fault);
      EXPECT_EQ(error_of(call(action, {{"displayName", "店主"}, {"merchantType", "个人"}, {"discoverySource", "朋友"}})),
                c.error)
          << action << " " << c.name;
      EXPECT_TRUE(stored()) << action << " " << c.name;
    }
  }
  auto survey = call("app_auth_survey", {{"merchantType", "个人"}, {"discoverySource", "朋友"}});
  ASSERT_TRUE(survey) << error_of(survey);
  EXPECT_EQ((*survey)["user"]["surveyCompleted"], true);
  EXPECT_EQ(json::parse(proxy_.requests_to("/v1/me/survey").back().body),
            (json{{"merchantType", "个人"}, {"discoverySource", "朋友"}}));

  proxy_.script("POST", "/v1/me/survey", Fault::with_status(401));
  EXPECT_EQ(error_of(call("app_auth_survey", {{"merchantType", "个人"}, {"discoverySource", "朋友"}})),
            "登录已过期，请重新扫码");
  EXPECT_FALSE(stored());
  EXPECT_EQ(owner(), "");
  // Without a session the handler itself refuses (the gate refuses first on the road).
  EXPECT_EQ(error_of(direct("app_auth_survey")), "请先登录");
  EXPECT_EQ(error_of(direct("app_auth_profile", {{"displayName", "店主"}})), "请先登录");
}

TEST_F(SignIn, LogoutKeepsTheSessionUntilTheBackendAgrees) {
  sign_in();
  for (Fault f : {Fault::with_status(500), Fault::dropped()}) {
    proxy_.script("POST", "/v1/auth/logout", f);
    EXPECT_FALSE(call("app_auth_logout"));
    EXPECT_TRUE(stored());
    EXPECT_TRUE(call("snapshot"));
  }
  EXPECT_EQ(error_of(([&] {
              proxy_.script("POST", "/v1/auth/logout", Fault::with_status(500));
              return call("app_auth_logout");
            })()),
            "服务端尚未确认退出，请重试");
  proxy_.script("POST", "/v1/auth/logout", Fault::dropped());
  EXPECT_EQ(error_of(call("app_auth_logout")), "退出尚未完成，请联网重试");

  // A 401 counts as signed out.
  proxy_.script("POST", "/v1/auth/logout", Fault::with_status(401));
  EXPECT_EQ(*call("app_auth_logout"), (json{{"connected", false}}));
  EXPECT_FALSE(stored());
  // Without a session it still clears and answers signed out, sending nothing.
  const auto before = sent("/v1/auth/logout");
  EXPECT_EQ(*call("app_auth_logout"), (json{{"connected", false}}));
  EXPECT_EQ(sent("/v1/auth/logout"), before);
}

TEST_F(SignIn, AnExpiredStoredSessionIsClearedByAnyAppAccountAction) {
  sign_in();
  env_.with_db([](Db& db) {
    db.exec("UPDATE product_session SET expires_at=1").value();
    return 0;
  });
  EXPECT_EQ(error_of(direct("app_auth_unheard_of")), "未知登录操作");
  EXPECT_FALSE(stored());
  EXPECT_EQ(owner(), "");
}

}  // namespace
}  // namespace tandrel::testing
