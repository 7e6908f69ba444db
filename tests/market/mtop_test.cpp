// The signed gateway call against the loopback gateway over TLS.
#include <gtest/gtest.h>

#include <future>

#include "fakes/gateway.hpp"
#include "market/mtop.hpp"

using namespace tandrel;
using fakes::FakeGateway;
using fakes::Reply;

namespace {

// Runs the real client and signing code against a loopback gateway over TLS. A test usually queues
// replies with gw_.push, sends a call on the worker threads, and then checks three things: the
// returned Result, the requests the gateway recorded, and the cookie map. That map is passed by
// reference, so cookies taken from a reply stay visible after the call. With nothing queued, the
// gateway answers by itself and judges the token and signature it received.
class MtopTest : public ::testing::Test {
 protected:
  MtopTest()
      : client_(HttpOptions{5000, std::string(kUserAgent), gw_.settings().ca_file, gw_.settings().resolve}) {}
  // A destructor body runs before the members are destroyed, so the runtime stops while the client
  // and the gateway still exist.
  ~MtopTest() override { rt_.stop(); }

  Result<json> call(AccountCookies& cookies, const std::string& op, json data) {
    return run(mtop_call(rt_, client_, gw_.settings(), cookies, op, std::move(data)));
  }

  // Runs one gateway call to its end on the workers.
  Result<json> run(Task<Result<json>> task) {
    // The promise lives in this stack frame and the coroutine holds it by reference, so run must
    // not return before the value has been set.
    std::promise<Result<json>> done;
    auto f = done.get_future();
    // The lambda is handed over uncalled. co_spawn keeps the function object alive as long as its
    // coroutine, and the coroutine reads its captures from that object; calling the lambda here
    // would leave it with the captures of a destroyed temporary. It is mutable because t is moved
    // from.
    asio::co_spawn(
        rt_.workers(),
        [&done, t = std::move(task)]() mutable -> Task<void> { done.set_value(co_await std::move(t)); },
        asio::detached);
    // Blocks the test thread, which is not one of the workers, so the workers stay free to finish
    // the task.
    return f.get();
  }

  // Members are built in declaration order, whatever the initialiser list says. client_ reads
  // gw_.settings(), so gw_ has to stay above it.
  FakeGateway gw_;
  Runtime rt_{2, 2};
  HttpClient client_;
  // The token is the part of _m_h5_tk before the first underscore, here "tok1". The value of
  // cookie2 is the name that set_jar takes when a test changes the token the gateway expects.
  AccountCookies cookies_ = {{"_m_h5_tk", "tok1_1700000000000"}, {"cookie2", "jar1"}, {"unb", "2200"}};
};

TEST_F(MtopTest, SignedRequestShape) {
  gw_.push("items", FakeGateway::ok({{"itemCards", json::array()}}));
  // Clock readings on both sides of the call bound the t parameter, which cannot be known in
  // advance.
  const std::int64_t before = now_ms();
  // The members are given out of order on purpose: the JSON object keeps its keys sorted, so the
  // text sent is a, b, pageNumber.
  auto r = call(cookies_, "items", {{"pageNumber", 2}, {"b", "中 文"}, {"a", true}});
  const std::int64_t after = now_ms();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json({{"itemCards", json::array()}}));

  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_TRUE(c.sign_ok);
  // Compares vectors, so the order of the query parameters is fixed as well as their names.
  EXPECT_EQ(c.query_keys(), (std::vector<std::string>{"jsv", "appKey", "t", "sign", "api", "v", "type", "dataType",
                                                      "accountSite"}));
  EXPECT_EQ(c.request.method, "POST");
  EXPECT_EQ(c.request.path(), "/h5/mtop.corvel.idle.item.management.query/1.0/");
  EXPECT_EQ(c.query_value("jsv"), "2.7.2");
  EXPECT_EQ(c.query_value("appKey"), Settings{}.gateway_app_key);
  EXPECT_EQ(c.query_value("type"), "originaljson");
  EXPECT_EQ(c.query_value("dataType"), "json");
  EXPECT_EQ(c.query_value("accountSite"), "pellow");
  // t is the call's own time in milliseconds, written in decimal.
  const std::string t = c.query_value("t");
  // Must stop the test here, since std::stoll throws on an empty string.
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  // Both bounds are inclusive because the whole call can fall within one millisecond.
  EXPECT_GE(std::stoll(t), before);
  EXPECT_LE(std::stoll(t), after);
  EXPECT_EQ(c.token, "tok1");
  // Compared as text and not as parsed JSON, so key order, spacing and unescaped UTF-8 all count.
  EXPECT_EQ(c.data_text, R"({"a":true,"b":"中 文","pageNumber":2})");
  // The same text in form encoding: the space becomes +, and 中 becomes its three UTF-8 bytes,
  // %E4%B8%AD.
  EXPECT_EQ(c.request.body, "data=%7B%22a%22%3Atrue%2C%22b%22%3A%22%E4%B8%AD+%E6%96%87%22%2C%22pageNumber%22%3A2%7D");
  EXPECT_EQ(c.request.header("Cookie"), "_m_h5_tk=tok1_1700000000000; cookie2=jar1; unb=2200");
  EXPECT_EQ(c.request.header("Origin"), "https://www.pellow.example");
  EXPECT_EQ(c.request.header("Referer"), "https://www.pellow.example/");
  EXPECT_EQ(c.request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(c.request.header("User-Agent"), std::string(kUserAgent));
}

TEST_F(MtopTest, EveryOperationReachesItsApiAndVersion) {
  const char* keys[] = {"sold",     "staff",    "items",    "order",        "delay",   "polish",
                        "remind",   "im_user",  "profile",  "customer",     "im_token", "sessions",
                        "messages", "headinfo", "clear_unread", "clear_system_unread"};
  // Calls run one after another, so the i-th recorded request belongs to keys[i]. The key is also
  // sent as data, which ties each request to its operation.
  for (const char* key : keys) {
    auto r = call(cookies_, key, {{"k", key}});
    EXPECT_TRUE(r.has_value()) << key << ": " << (r ? "" : r.error());
  }
  auto calls = gw_.calls();
  // Stops on a different count, as after an unexpected retry, because the loop below indexes keys
  // by the position of the call.
  ASSERT_EQ(calls.size(), std::size(keys));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].api_ok) << keys[i] << " sent " << calls[i].api << "/" << calls[i].version;
    EXPECT_EQ(calls[i].api, FakeGateway::api_of(keys[i])) << keys[i];
    EXPECT_EQ(calls[i].data, json({{"k", keys[i]}})) << keys[i];
  }
  EXPECT_EQ(gw_.bad_calls(), 0u);
}

// Keys are case-sensitive: "Items" is not "items". The refusal comes before any request and leaves
// the cookies as they were.
TEST_F(MtopTest, UnknownKeySendsNothing) {
  auto before = cookies_;
  auto r = call(cookies_, "Items", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "不支持的接口");
  EXPECT_EQ(gw_.call_count(), 0u);
  EXPECT_EQ(cookies_, before);
}

TEST_F(MtopTest, EmptyMapSendsEmptyCookieAndToken) {
  AccountCookies empty;
  auto r = call(empty, "profile", json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].sign_ok);  // signed over "&t&appKey&{}"
  EXPECT_EQ(calls[0].token, "");
  // The header is an optional value, so this passes when Cookie was sent empty and fails when it
  // was left out.
  EXPECT_EQ(calls[0].request.header("Cookie"), "");
}

// "abc_def_ghi" has to be cut at the first underscore, giving "abc". Cutting at the last would
// give "abc_def", which the gateway does not expect for jar1.
TEST_F(MtopTest, ThreePartTokenSignsWithFirstPart) {
  cookies_["_m_h5_tk"] = "abc_def_ghi";
  gw_.set_jar("jar1", "abc");
  ASSERT_TRUE(call(cookies_, "profile", json::object()).has_value());
  EXPECT_EQ(gw_.call_count(), 1u);
  EXPECT_EQ(gw_.bad_calls(), 0u);
}

TEST_F(MtopTest, RenewedTokenRetriesOnce) {
  // The gateway now expects "fresh" while the map still holds tok1, so the first attempt is turned
  // down with a renewed cookie. The queued success is left for the second attempt.
  gw_.set_jar("jar1", "fresh");
  gw_.push("profile", FakeGateway::ok({{"nick", "店主"}}));
  auto r = call(cookies_, "profile", json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["nick"], "店主");
  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].token, "tok1");
  EXPECT_EQ(calls[1].token, "fresh");
  EXPECT_TRUE(calls[1].sign_ok);
  // The retry changes the token and signature but repeats the data byte for byte.
  EXPECT_EQ(calls[1].data_text, calls[0].data_text);
  EXPECT_NE(calls[1].request.header("Cookie")->find("_m_h5_tk=fresh_1700000000000"), std::string::npos);
  EXPECT_EQ(cookies_["_m_h5_tk"], "fresh_1700000000000");
}

// A retry makes sense only with a token that differs from the one just refused. Without a new
// cookie, or with the same value again, the call ends after one request with the login error.
TEST_F(MtopTest, TokenClassWithoutRenewalEndsLogin) {
  struct Case {
    const char* label;
    Reply reply;
  };
  // The code EXOIRED is to be kept as spelled here; the expected result holds for that spelling.
  const Case cases[] = {
      {"no Set-Cookie", FakeGateway::ret({"FAIL_SYS_TOKEN_EXOIRED::令牌过期"})},
      {"same value again", FakeGateway::ret({"FAIL_SYS_TOKEN_EMPTY::令牌为空"},
                                            {{"Set-Cookie", "_m_h5_tk=tok1_1700000000000; Path=/"}})},
  };
  for (const auto& c : cases) {
    gw_.push("profile", c.reply);
    // A fresh copy per case, so cookies merged from one reply cannot affect the next.
    AccountCookies cookies = cookies_;
    // The gateway counts over the whole test, so each case checks the difference.
    std::size_t before = gw_.call_count();
    auto r = call(cookies, "profile", json::object());
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error(), "AUTH: 登录已过期，请重新登录账号") << c.label;
    EXPECT_EQ(gw_.call_count() - before, 1u) << c.label;
  }
}

// Both replies bring a new token, tok1 to t2 to t3, so each would justify another try. The limit
// of one retry is what ends the call.
TEST_F(MtopTest, TokenClassOnSecondAttemptStops) {
  gw_.push("profile", FakeGateway::ret({"FAIL_SYS_TOKEN_EXPIRED::x"}, {{"Set-Cookie", "_m_h5_tk=t2_1; Path=/"}}));
  gw_.push("profile", FakeGateway::ret({"FAIL_SYS_TOKEN_EXPIRED::x"}, {{"Set-Cookie", "_m_h5_tk=t3_1; Path=/"}}));
  auto r = call(cookies_, "profile", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AUTH: 登录已过期，请重新登录账号");
  EXPECT_EQ(gw_.call_count(), 2u);
  EXPECT_EQ(cookies_["_m_h5_tk"], "t3_1");  // the second reply's renewal is kept
}

TEST_F(MtopTest, ReplyClasses) {
  struct Case {
    const char* label;
    std::string body;
    // Empty when an error is expected. A held JSON null is still a value, so "data null" is a
    // success and differs from a missing data member, which yields {}.
    std::optional<json> data;  // success value
    std::string error;
  };
  const std::string no_success = "Pellow接口未成功；请检查官方窗口，或等待接口适配更新";
  // Success needs an entry whose code, the text before "::", is exactly SUCCESS. Entries that are
  // not strings, such as 1, are passed over, and neighbouring entries are not joined.
  const Case cases[] = {
      {"risk beats success", R"({"ret":["SUCCESS::ok","FAIL_SYS_USER_VALIDATE::RISK"],"data":{}})", std::nullopt,
       "RISK: 需要在Pellow官方窗口完成人工验证，已停止本次操作"},
      {"login class", R"({"ret":["FAIL_SYS_SESSION_EXPIRED::x"]})", std::nullopt, "AUTH: 登录已过期，请重新登录账号"},
      {"no data member", R"({"ret":["SUCCESS::ok"]})", json::object(), ""},
      {"data null", R"({"ret":["SUCCESS"],"data":null})", json(nullptr), ""},
      {"data array", R"({"ret":[1,"SUCCESS::ok"],"data":[1]})", json::array({1}), ""},
      {"SUCCESSFUL is no code", R"({"ret":["SUCCESSFUL"]})", std::nullopt, no_success},
      {"joined text is not a code", R"({"ret":["SUC","CESS"]})", std::nullopt, no_success},
      {"ret missing", R"({"data":{}})", std::nullopt, no_success},
      {"ret not array", R"({"ret":"SUCCESS::ok"})", std::nullopt, no_success},
      {"reply not object", R"([1])", std::nullopt, no_success},
      {"not JSON", "<html>", std::nullopt, "Pellow响应格式异常，请到官方窗口检查登录状态"},
      {"empty body", "", std::nullopt, "Pellow响应格式异常，请到官方窗口检查登录状态"},
      // Nesting this deep is refused before anything copies the value.
      {"absurd nesting", R"({"ret":["SUCCESS"],"data":)" + std::string(300, '[') + std::string(300, ']') + "}",
       std::nullopt, "Pellow响应格式异常，请到官方窗口检查登录状态"},
  };
  for (const auto& c : cases) {
    gw_.push("staff", Reply::json(c.body));
    auto r = call(cookies_, "staff", json::object());
    if (c.data) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      EXPECT_EQ(r->dump(), c.data->dump()) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

// A redirect is reported as an error and not followed, yet its cookies are merged first. cookie2
// is renewed, the non-ASCII x5sec value is left out, and the emptied unb is removed.
TEST_F(MtopTest, RedirectMergesCookiesBeforeStatus) {
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "https://passport.pellow.example/login"},
                      {"Set-Cookie", "cookie2=first; Path=/; HttpOnly"},
                      {"Set-Cookie", "cookie2=renewed; Path=/; HttpOnly"},  // the later one wins
                      {"Set-Cookie", "x5sec=\xE4\xB8\xAD; Path=/"},
                      {"Set-Cookie", "unb=; Max-Age=0"}};
  gw_.push("profile", redirect);
  auto r = call(cookies_, "profile", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Pellow网关返回 HTTP 302");
  EXPECT_EQ(cookies_, (AccountCookies{{"_m_h5_tk", "tok1_1700000000000"}, {"cookie2", "renewed"}}));
  EXPECT_EQ(gw_.call_count(), 1u);
}

TEST_F(MtopTest, BodyCutOffAfterHeadKeepsItsCookies) {
  // A 200 head that renews the token, then 14 of the 200 announced bytes.
  Reply cut_off;
  cut_off.raw =
      "HTTP/1.1 200 OK\r\nSet-Cookie: _m_h5_tk=tok2_1700000000001; Path=/\r\nContent-Length: 200\r\n\r\n"
      "{\"ret\":[\"SUCC";
  gw_.push("profile", cut_off);
  auto r = call(cookies_, "profile", json::object());
  ASSERT_FALSE(r.has_value());
  // The 200 head did arrive, so a broken body counts as a format error, not as a network failure.
  // The token from that head is kept all the same.
  EXPECT_EQ(r.error(), "Pellow响应格式异常，请到官方窗口检查登录状态");
  EXPECT_EQ(cookies_["_m_h5_tk"], "tok2_1700000000001");
  EXPECT_EQ(gw_.call_count(), 1u);

  // Shows that the kept token is usable: the next call signs with tok2 and needs no renewal.
  ASSERT_TRUE(call(cookies_, "profile", json::object()).has_value());
  auto calls = gw_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].token, "tok2");
  EXPECT_TRUE(calls[1].sign_ok);

  // An error status whose body breaks off is still that status.
  Reply cut_error;
  cut_error.raw = "HTTP/1.1 503 Busy\r\nSet-Cookie: cookie2=jar9; Path=/\r\nContent-Length: 50\r\n\r\n{\"r";
  gw_.push("profile", cut_error);
  r = call(cookies_, "profile", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Pellow网关返回 HTTP 503");
  EXPECT_EQ(cookies_["cookie2"], "jar9");
}

// Without a reply head there is no status or cookie to act on, so the result is the general
// network message, the same one a timeout gives.
TEST_F(MtopTest, DroppedConnectionIsNetworkFailure) {
  Reply drop;
  drop.drop = true;
  gw_.push("profile", drop);
  auto r = call(cookies_, "profile", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "请求超时或网络不可用，请稍后重试");
}

TEST_F(MtopTest, TimeoutIsNetworkFailure) {
  // This client gives up after 300 ms while the reply waits 1500 ms, which leaves a wide margin on
  // a slow machine. The shared client allows 5000 ms and would receive the reply.
  HttpClient impatient(HttpOptions{300, std::nullopt, gw_.settings().ca_file, gw_.settings().resolve});
  Reply slow = FakeGateway::ok(json::object());
  slow.delay = std::chrono::milliseconds(1500);
  gw_.push("profile", slow);
  auto r = run(mtop_call(rt_, impatient, gw_.settings(), cookies_, "profile", json::object()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "请求超时或网络不可用，请稍后重试");
}

TEST(MtopClassify, OrderOfClasses) {
  struct Case {
    json ret;
    MtopClass expected;
  };
  // The class does not depend on position: a risk entry wins from second place, and a login entry
  // beats an earlier success. Risk words also count after "::", as CAPTCHA shows, whereas success
  // looks at the code and its case.
  const Case cases[] = {
      {json::array({"FAIL_SYS_TOKEN_EXOIRED::x", "RGV587_ERROR::y"}), MtopClass::kRisk},
      {json::array({"FAIL_SYS_ILLEGAL_ACCESS::x", "FAIL_SYS_TOKEN_EMPTY"}), MtopClass::kToken},
      {json::array({"SUCCESS::ok", "NEED_LOGIN"}), MtopClass::kLogin},
      {json::array({"SUCCESS::ok"}), MtopClass::kSuccess},
      {json::array({"success::ok"}), MtopClass::kOther},
      {json::array({"FAIL_BIZ::captcha"}), MtopClass::kOther},  // case-sensitive
      {json::array({"FAIL_BIZ::CAPTCHA"}), MtopClass::kRisk},
      {json::array({"ACCESS_DENIED"}), MtopClass::kRisk},
      {json(nullptr), MtopClass::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_mtop_ret(c.ret), c.expected) << c.ret.dump();
}

TEST(MtopOperationTable, SixteenKeys) {
  const char* keys[] = {"sold",    "staff",   "items",    "order",    "delay",    "polish",       "remind",
                        "im_user", "profile", "customer", "im_token", "sessions", "messages",     "headinfo",
                        "clear_unread", "clear_system_unread"};
  for (const char* k : keys) {
    const MtopOperation* op = mtop_operation(k);
    ASSERT_NE(op, nullptr) << k;
    // The names are checked against the fake gateway's own table, so a change on one side alone
    // fails here.
    EXPECT_EQ(op->api, FakeGateway::api_of(k)) << k;
  }
  EXPECT_EQ(mtop_operation("remind")->version, "1.0");
  EXPECT_EQ(mtop_operation("sold")->version, "6.0");
  EXPECT_EQ(mtop_operation("order")->version, "5.0");
  EXPECT_EQ(mtop_operation("sessions")->version, "3.0");
  EXPECT_EQ(mtop_operation("polish")->version, "2.0");
  // An unknown key yields a null pointer, so a caller has to test the result before using it.
  EXPECT_EQ(mtop_operation("upload"), nullptr);
}

}  // namespace
