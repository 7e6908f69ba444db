// Chat connection and frame exchange against the loopback chat gateway:
// registration, replies matched by id, pings and pushes answered during a
// read, the read deadline, and every error text with and without its label.
#include <gtest/gtest.h>

#include <regex>

#include "fakes/test_ca.hpp"
#include "market/chat_connection.hpp"
#include "market/mtop.hpp"
#include "platform/text.hpp"
#include "support/chat_env.hpp"

using namespace tandrel;
using namespace std::chrono_literals;
using fakes::ChatOut;
using fakes::ChatScript;
using fakes::FakeChatGateway;
using fakes::FakeGateway;
using tandrel::testing::ChatWorld;

namespace {

// The route used by most exchange tests, copied into a string because it serves both as the key
// for gateway scripts and as the route argument. Errors on this route carry the label 置顶会话.
const std::string kTop(kImRouteTop);

// Shorter than the program's, yet long enough that a sanitizer build on a
// loaded machine answers well within them.
void short_deadlines(Settings& s) {
  // Two tests depend on these values. The pings in ExchangeTable must run past 3000 ms, and
  // ConnectFailures expects a stalled handshake to last about 5000 ms, so a change here means
  // changing those numbers as well.
  s.chat_reply_timeout_ms = 3000;
  s.chat_connect_timeout_ms = 5000;
}

// One connection, one list call on it, closed again.
Task<Result<json>> list_once(ChatEnv env, AccountCookies cookies, std::string route, json body) {
  // The environment and cookies are taken by value, so they live in the coroutine frame and stay
  // valid across each co_await. A failed connect returns at once, since there is nothing to close.
  auto connection = co_await connect_im(env, cookies, "dev-1");
  if (!connection) co_return connection.failure();
  auto reply = co_await im_list_call(*connection, route, std::move(body));
  // The close is awaited before the reply is returned, whether the call succeeded or not, so a
  // failed exchange still goes through the normal shutdown.
  co_await close_im(*connection);
  co_return reply;
}

// The same path as list_once without the list call. It yields a Status instead of the connection,
// because the connection is already closed when the caller gets the result.
Task<Status> connect_only(ChatEnv env, AccountCookies cookies, std::string device) {
  auto connection = co_await connect_im(env, cookies, std::move(device));
  if (!connection) co_return connection.failure();
  co_await close_im(*connection);
  co_return Status{};
}

// Builds the gateway's ordinary reply to the request, then parses it back to JSON so that a test
// can alter one field, such as the mid, and keep the rest genuine.
json reply_frame(const json& request, const json& code, const json& body = nullptr) {
  return json::parse(FakeChatGateway::reply(request, code, body).data);
}

TEST(ChatConnection, RegistrationFrameAndOpeningRequest) {
  // Follows one connect from start to finish: the token request, the WebSocket upgrade, the
  // registration frame and the close. Texts are compared byte for byte, so key order and spacing
  // count too.
  ChatWorld w(short_deadlines);
  // A token with blanks around it is sent as it came.
  w.gw.on("im_token", [](const fakes::GatewayCall&) { return FakeGateway::ok({{"accessToken", " tok x "}}); });
  auto r = w.run(connect_only(w.env(), w.cookies(), "dev-1"));
  ASSERT_TRUE(r.has_value()) << r.error();

  auto calls = w.gw.calls();
  // One connect makes exactly one gateway call, the token request. The device id given to
  // connect_im goes into this request and again into the "did" header of the registration.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data_text, R"({"appKey":"444e9908a51d1cb236a27862abc769c9","deviceId":"dev-1"})");

  auto frames = w.chat.frames();
  ASSERT_GE(frames.size(), 1u);
  const json reg = frames[0].parsed();
  // The mid differs on each run, so it is taken from the received frame and spliced into the
  // expected text. Its own form is checked separately by the regular expression below.
  const std::string mid = reg["headers"]["mid"];
  const std::string expected =
      R"({"headers":{"app-key":"444e9908a51d1cb236a27862abc769c9","cache-header":"app-key token ua wv","did":"dev-1","dt":"j","mid":")" +
      mid + R"(","sync":"0,0;0;0;","token":" tok x ","ua":")" + std::string(kImUserAgent) +
      R"(","wv":"im:3,au:3,sy:6"},"lwp":"/reg"})";
  EXPECT_EQ(frames[0].data, expected);
  // Pins the length of the user agent, so an accidental edit to the constant fails here even
  // though the comparison above uses that same constant and would still pass.
  EXPECT_EQ(kImUserAgent.size(), 162u);
  // One to three digits for the remainder, thirteen for a millisecond time, then a blank and a
  // zero.
  EXPECT_TRUE(std::regex_match(mid, std::regex("[0-9]{1,3}[0-9]{13} 0"))) << mid;
  // The close frame carries no status code.
  ASSERT_TRUE(w.chat.wait_until([&] { return w.chat.frames().back().kind == "close"; }, 60s));
  // The wait is needed because the gateway records frames on its own side and may not have seen
  // the close when run() returns.
  EXPECT_EQ(w.chat.frames().back().data, "");

  auto ups = w.chat.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, "/");
  std::map<std::string, std::string> headers;
  // HTTP header names ignore case, so they are lowered before the lookups below.
  for (const auto& [k, v] : ups[0].headers) headers[text::ascii_lower(k)] = v;
  EXPECT_EQ(headers["origin"], w.settings.web_origin);
  EXPECT_EQ(headers["host"], w.settings.chat_host);
  // The upgrade request has no User-Agent header; the user agent travels in the "ua" field of the
  // registration frame instead. count() is used because operator[] would insert the missing key.
  EXPECT_EQ(headers.count("user-agent"), 0u);
}

TEST(ChatConnection, MessageIdForm) {
  // A UUID whose 128-bit value is 1007 (7 modulo 1000).
  std::string bytes(16, '\0');
  // The sixteen bytes are read with the most significant first, so the last two, 0x03 and 0xEF,
  // make 0x03EF = 1007. 1007 modulo 1000 is 7, and the id is "7", then the time, then " 0".
  bytes[14] = 0x03;
  bytes[15] = static_cast<char>(0xEF);
  EXPECT_EQ(mid_from(bytes, 1700000000123), "71700000000123 0");
  // The remainder is not padded: zero gives a single "0", followed by the time 5, hence "05 0".
  EXPECT_EQ(mid_from(std::string(16, '\0'), 5), "05 0");
  // All bits set is the largest 128-bit value, which ends in 455, so the expected id is "4551 0".
  // This catches arithmetic that drops the upper half of the UUID.
  EXPECT_EQ(mid_from(std::string(16, '\xFF'), 1), std::to_string(static_cast<unsigned>(
                                                      (static_cast<unsigned __int128>(-1)) % 1000)) +
                                                      "1 0");
  EXPECT_TRUE(std::regex_match(new_mid(), std::regex("[1-9]?[0-9]{0,2}[0-9]{13} 0")));
}

// Each script receives the list request as the gateway saw it, so its replies can echo the
// request's mid. Frames that are not the reply are passed over until the reply, an error or the
// deadline ends the read.
TEST(ChatConnection, ExchangeTable) {
  struct Case {
    const char* name;
    std::function<ChatScript(const json&)> script;
    // Holds either the body that must be returned or the exact error text. A success holding a
    // null json() is the result for a reply without a body.
    Result<json> expected;
  };
  const json body = {{"ok", 1}};
  // Expected in front of the errors of this route, except for codes 401 and 403, whose text is
  // passed on without a label.
  const std::string label = "置顶会话：";
  // The code has to be the integer 200. The text "200", the fraction 200.5 and null each fail as
  // not OK, even when the mid matches and a body is present.
  std::vector<Case> cases = {
      {"reply with body", [&](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200, body)}; }, body},
      {"reply without body", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200)}; }, json()},
      {"code 401", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 401)}; },
       fail(std::string(kImAuthLost))},
      {"code 403", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 403)}; },
       fail(std::string(kImAuthLost))},
      {"code 500", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 500)}; },
       fail(label + std::string(kImNotOk))},
      {"code as text", [&](const json& q) { return ChatScript{FakeChatGateway::reply(q, "200", body)}; },
       fail(label + std::string(kImNotOk))},
      {"fractional code", [&](const json& q) { return ChatScript{FakeChatGateway::reply(q, 200.5, body)}; },
       fail(label + std::string(kImNotOk))},
      {"null code",
       [&](const json& q) { return ChatScript{ChatOut::text({{"code", nullptr}, {"headers", q["headers"]}})}; },
       fail(label + std::string(kImNotOk))},
      {"same mid without code, then the reply",
       [&](const json& q) {
         // A matching mid is not enough: without a code the frame is no reply, so its body "no"
         // must not be returned.
         return ChatScript{ChatOut::text({{"headers", q["headers"]}, {"body", "no"}}),
                           FakeChatGateway::reply(q, 200, body)};
       },
       body},
      {"numeric mid, missing headers, then the reply",
       [&](const json& q) {
         // Starts from a valid reply and turns the mid into a number. It no longer matches the
         // text mid of the request, so the body "wrong" would show up in the result if mids were
         // compared loosely.
         json numeric = reply_frame(q, 200, "wrong");
         numeric["headers"]["mid"] = 12345;
         return ChatScript{ChatOut::text(numeric), ChatOut::text({{"code", 200}, {"body", "wrong"}}),
                           FakeChatGateway::reply(q, 200, body)};
       },
       body},
      {"array, binary and a ping before the reply",
       [&](const json& q) {
         // A JSON array and a binary frame are skipped and the ping does not disturb the read.
         // Text that cannot be parsed at all is different: the next case shows that it ends the
         // call.
         return ChatScript{ChatOut::raw("[1,2]"), ChatOut::binary("\x01\x02"), ChatOut::ping("p-1"),
                           FakeChatGateway::reply(q, 200, body)};
       },
       body},
      {"not JSON", [&](const json& q) { return ChatScript{ChatOut::raw("{oops"), FakeChatGateway::reply(q, 200)}; },
       fail(label + std::string(kImBadFrame))},
      {"close frame", [](const json&) { return ChatScript{ChatOut::close()}; }, fail(label + std::string(kImClosed))},
      {"close frame, then a hang-up without close_notify",
       [](const json&) { return ChatScript{ChatOut::close_then_hang_up()}; }, fail(label + std::string(kImClosed))},
      {"dropped connection", [](const json&) { return ChatScript{ChatOut::drop()}; },
       fail(label + std::string(kImBroken))},
      {"silence", [](const json&) { return ChatScript{}; }, fail(label + std::string(kImReadTimeout))},
      {"pings that outlast the deadline",
       [&](const json& q) {
         // Eight rounds of 500 ms put the reply at about 4 s, past the 3 s deadline. If each
         // incoming frame restarted the clock, the 500 ms gaps would never reach the limit and the
         // call would succeed.
         ChatScript s;
         for (int i = 0; i < 8; ++i) {
           s.push_back(ChatOut::ping("k"));
           s.push_back(ChatOut::pause(500ms));
         }
         s.push_back(FakeChatGateway::reply(q, 200, body));
         return s;
       },
       fail(label + std::string(kImReadTimeout))},
  };
  for (const Case& c : cases) {
    // A new world per case keeps scripts, recorded frames and broken connections from leaking into
    // the next one.
    ChatWorld w(short_deadlines);
    w.chat.on(kTop, c.script);
    auto r = w.run(list_once(w.env(), w.cookies(), kTop, json::array({{{"maxCount", 1}}})));
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.expected.error()) << c.name;
    }
  }
}

TEST(ChatConnection, PingsAndPushesAnsweredDuringTheRead) {
  ChatWorld w(short_deadlines);
  w.chat.on(kTop, [](const json& q) {
    // A frame that is both the awaited reply and a push by its lwp. It counts as the reply, and
    // the expected list below holds no acknowledgement for it.
    json reply_and_push = reply_frame(q, 200, "done");
    reply_and_push["lwp"] = "/s/also";
    // The frames sent before the reply cover a ping, a push with headers, a push without headers,
    // and an lwp outside "/s/", which is to be ignored.
    return ChatScript{ChatOut::ping("pp"),
                      ChatOut::text({{"lwp", "/s/sync"}, {"headers", {{"x", 1}, {"mid", "other"}}}, {"body", 1}}),
                      ChatOut::text({{"lwp", "/s/bare"}}), ChatOut::text({{"lwp", "/r/not-a-push"}}),
                      ChatOut::text(reply_and_push)};
  });
  auto r = w.run(list_once(w.env(), w.cookies(), kTop, json::array()));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "done");
  // The close is the last frame of the connection, so once it has arrived the earlier pongs and
  // acknowledgements are recorded as well.
  ASSERT_TRUE(w.chat.wait_until([&] { return w.chat.frames().back().kind == "close"; }, 60s));
  std::vector<std::string> seen;
  for (const auto& f : w.chat.frames()) {
    // Acknowledgements are recognised by their first key: JSON objects are written with sorted
    // keys, so "code" leads, while the registration frame starts with "headers".
    if (f.kind == "pong" || (f.kind == "text" && f.data.rfind("{\"code\"", 0) == 0)) seen.push_back(f.kind + " " + f.data);
  }
  // An acknowledgement echoes the push's headers whole, including a mid that belongs to no
  // request, and writes null when there were none. The order also shows that answers go out as the
  // frames come in.
  const std::vector<std::string> expected = {"pong pp", R"(text {"code":200,"headers":{"mid":"other","x":1}})",
                                             R"(text {"code":200,"headers":null})"};
  EXPECT_EQ(seen, expected);
}

TEST(ChatConnection, OnlyTheListRoutesAreSent) {
  ChatWorld w(short_deadlines);
  for (std::string route : {std::string("/reg"), std::string(kImRouteSend)}) {
    // The connection opens and registers normally; im_list_call then refuses the route itself.
    // That error has no label.
    auto r = w.run(list_once(w.env(), w.cookies(), route, json::array()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kImUnsupportedRoute);
  }
  for (const auto& f : w.chat.frames()) {
    // The refused routes must leave no trace on the wire: the text frames of both connections are
    // registrations and nothing else. This has to run before the list calls below add frames of
    // their own.
    EXPECT_TRUE(f.kind != "text" || f.parsed().value("lwp", "") == "/reg") << f.data;
  }
  // Each label belongs to its route.
  w.chat.on(std::string(kImRouteNewest), [](const json&) { return ChatScript{}; });
  // Two different failures, silence and code 9, are used so that each label is checked together
  // with its own error text.
  w.chat.on(std::string(kImRouteMessages), [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 9)}; });
  auto newest = w.run(list_once(w.env(), w.cookies(), std::string(kImRouteNewest), json::array()));
  EXPECT_EQ(newest.error(), "最近会话：" + std::string(kImReadTimeout));
  auto history = w.run(list_once(w.env(), w.cookies(), std::string(kImRouteMessages), json::array()));
  EXPECT_EQ(history.error(), "历史消息：" + std::string(kImNotOk));
}

// Each row breaks one step of connect_im: the token, the socket, the TLS or WebSocket handshake,
// or the registration. Registration errors take the label 聊天注册, except the one for lost
// authorisation.
TEST(ChatConnection, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(ChatWorld&)> arrange;
    std::string error;
    // Whether the chat gateway should see a connection at all. Token failures and an unusable host
    // must stop before that point.
    bool reaches_socket;
  };
  const std::string no_token(kImNoToken);
  std::vector<Case> cases = {
      {"token missing", [](ChatWorld& w) { w.gw.on("im_token", [](auto&) { return FakeGateway::ok({{"x", 1}}); }); },
       no_token, false},
      {"token empty",
       [](ChatWorld& w) { w.gw.on("im_token", [](auto&) { return FakeGateway::ok({{"accessToken", ""}}); }); },
       no_token, false},
      {"token a number",
       [](ChatWorld& w) { w.gw.on("im_token", [](auto&) { return FakeGateway::ok({{"accessToken", 7}}); }); },
       no_token, false},
      {"data not an object",
       [](ChatWorld& w) { w.gw.on("im_token", [](auto&) { return FakeGateway::ok(json::array({1})); }); }, no_token,
       false},
      {"token call refused",
       [](ChatWorld& w) { w.gw.on("im_token", [](auto&) { return FakeGateway::ret({"FAIL_SYS_SESSION_EXPIRED::x"}); }); },
       std::string(kMtopExpired), false},
      {"registration 401", [](ChatWorld& w) { w.chat.on("/reg", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 401)}; }); },
       std::string(kImAuthLost), true},
      {"registration 500",
       [](ChatWorld& w) { w.chat.on("/reg", [](const json& q) { return ChatScript{FakeChatGateway::reply(q, 500)}; }); },
       "聊天注册：" + std::string(kImNotOk), true},
      {"registration silence", [](ChatWorld& w) { w.chat.on("/reg", [](const json&) { return ChatScript{}; }); },
       "聊天注册：" + std::string(kImReadTimeout), true},
      {"handshake never answered", [](ChatWorld& w) { w.chat.set_stall_handshake(true); },
       std::string(kImConnectTimeout), true},
      {"untrusted certificate",
       [](ChatWorld& w) {
         // A second authority that did not sign the gateway's certificate. It is static so that it
         // still exists when the connection is made, after this lambda has returned.
         static fakes::TestCa other;
         w.settings.ca_file = other.ca_file();
       },
       std::string(kImConnectFailed), true},
      {"unusable host", [](ChatWorld& w) { w.settings.chat_host = "bad host"; }, std::string(kImConfigError), false},
  };
  for (const Case& c : cases) {
    ChatWorld w(short_deadlines);
    // Runs before env() is called, so changed settings and scripts are in place when the connect
    // starts.
    c.arrange(w);
    auto started = std::chrono::steady_clock::now();
    auto r = w.run(connect_only(w.env(), w.cookies(), "dev-1"));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(w.chat.connection_count() > 0, c.reaches_socket) << c.name;
    // The limit is 5000 ms, and 100 ms of slack allows for timer differences. The lower bound
    // shows that the error came from the deadline and not from an early failure.
    if (c.error == kImConnectTimeout) EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  }
}

TEST(ChatConnection, RegistrationSurvivesEarlyPushesAndClosingAClosedConnection) {
  ChatWorld w(short_deadlines);
  // Registration waits for its reply just as a list call does, so a ping and a push that arrive
  // first must be answered and passed over.
  w.chat.on("/reg", [](const json& q) {
    return ChatScript{ChatOut::ping("early"), ChatOut::text({{"lwp", "/s/hello"}, {"headers", {{"a", "b"}}}}),
                      FakeChatGateway::reply(q, 200)};
  });
  w.chat.on(kTop, [](const json&) { return ChatScript{ChatOut::close()}; });
  // The lambda takes its inputs as parameters, which are kept in the coroutine frame. Captures
  // would stay in the temporary lambda object instead.
  auto r = w.run([](ChatEnv env, AccountCookies cookies) -> Task<Status> {
    auto c = co_await connect_im(env, cookies, "");
    if (!c) co_return c.failure();
    auto closed = co_await im_list_call(*c, kTop, json::array());
    co_await close_im(*c);  // the gateway has closed already
    // The result of the list call is returned after the close, so closing an already closed
    // connection must neither hang nor replace the first error.
    co_return closed ? Status{} : closed.failure();
  }(w.env(), w.cookies()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "置顶会话：" + std::string(kImClosed));
  auto frames = w.chat.frames();
  // An empty device id is accepted and sent as an empty "did".
  EXPECT_EQ(frames[0].parsed()["headers"]["did"], "");
  bool acked = false;
  for (const auto& f : frames) acked = acked || f.data == R"({"code":200,"headers":{"a":"b"}})";
  EXPECT_TRUE(acked);
}

TEST(ChatConnection, LabelsAndIntegers) {
  // The label is joined with a full-width colon. Texts that start with "AUTH:" or "RISK:" pass
  // unchanged so that callers can still recognise the prefix; "AUTH" without its colon is ordinary
  // text and gets the label.
  EXPECT_EQ(label_im_error("历史消息", "x"), "历史消息：x");
  EXPECT_EQ(label_im_error("历史消息", "AUTH: y"), "AUTH: y");
  EXPECT_EQ(label_im_error("历史消息", "RISK:z"), "RISK:z");
  EXPECT_EQ(label_im_error("历史消息", "AUTH"), "历史消息：AUTH");

  struct Case {
    json value;
    std::int64_t expected;
  };
  // Text may have one sign followed by digits alone, and leading zeros are fine. Anything else
  // gives 0, including 42.0, which is a floating-point value in JSON. A result of 0 can therefore
  // mean either a real zero or an unreadable value.
  const Case cases[] = {
      {42, 42},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"007", 7},
      {" 42", 0},
      {"4 2", 0},
      {"4.2", 0},
      {42.5, 0},
      {42.0, 0},
      {true, 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {nullptr, 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {json::parse("9223372036854775807"), INT64_MAX},
      {json::parse("9223372036854775808"), 0},
      {json::parse("-9223372036854775808"), INT64_MIN},
  };
  // The limits are checked as text and as numbers: INT64_MAX and INT64_MIN are read exactly, while
  // 9223372036854775808, one too large, gives 0 instead of wrapping round.
  for (const Case& c : cases) EXPECT_EQ(json_i64({{"n", c.value}}, "n"), c.expected) << c.value.dump();
  // A missing key and a value that is not an object also give 0, without an exception.
  EXPECT_EQ(json_i64({{"other", 1}}, "n"), 0);
  EXPECT_EQ(json_i64(json::array({1}), "n"), 0);
}

}  // namespace
