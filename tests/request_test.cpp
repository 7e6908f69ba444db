// The request command end to end through the harness: what the shell itself
// refuses, and what passes to the dispatcher unchanged.
#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/session.hpp"

using namespace tandrel;
using namespace tandrel::testing;

namespace {

// The dispatcher's answer to any call from the sign-in window; a shell
// rejection must come before it.
constexpr const char* kDispatcherRefusal = "登录窗口不能访问工作台数据";

std::unique_ptr<Harness> signed_in_harness(TempDir& dir) {
  std::string data = dir / "data";
  std::filesystem::create_directories(data);
  seed_signed_in_session(data + "/assistant.sqlite3");
  return std::make_unique<Harness>(Harness::Options{.data_dir = data});
}

}  // namespace

TEST(RequestCommand, OnlyTheExactNameIsTaken) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  for (const char* name : {"Request", "REQUEST", "request ", "requests", ""}) {
    CallResult r = h.call_raw({{"command", name}, {"args", {{"action", "snapshot"}, {"payload", json::object()}}},
                               {"window", "product-login"}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_NE(r.error, kDispatcherRefusal) << name;
    EXPECT_NE(r.error.find("not found"), std::string::npos) << r;
  }
  // The same call under the right name reaches the dispatcher.
  CallResult r = h.call_raw({{"command", "request"}, {"args", {{"action", "snapshot"}, {"payload", json::object()}}},
                             {"window", "product-login"}});
  EXPECT_EQ(r.error, kDispatcherRefusal) << r;
}

TEST(RequestCommand, BadArgumentsAreRefusedBeforeTheDispatcher) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  struct Case {
    json args;
    const char* names;  // the argument the refusal must name
  } cases[] = {
      {{{"action", "snapshot"}}, "payload"},
      {{{"action", 7}, {"payload", json::object()}}, "action"},
      {{{"action", nullptr}, {"payload", json::object()}}, "action"},
      {{{"payload", json::object()}}, "action"},
      {json::array(), "action"},
      {nullptr, "action"},
  };
  for (const auto& c : cases) {
    CallResult r = h.call_raw({{"command", "request"}, {"args", c.args}, {"window", "product-login"}});
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_NE(r.error, kDispatcherRefusal) << c.args;
    EXPECT_NE(r.error.find("`request`"), std::string::npos) << r;
    EXPECT_NE(r.error.find(std::string("`") + c.names + "`"), std::string::npos) << r;
  }
}

TEST(RequestCommand, AnyPayloadReachesTheHandler) {
  TempDir dir;
  auto h = signed_in_harness(dir);
  ASSERT_TRUE(h->ready()) << h->setup_error().value_or("");
  // window_open reads accountId from its payload: a payload that is not an
  // object gets the handler's own field text, which only a passed-on payload can.
  for (const json& payload : {json(nullptr), json(5), json("text"), json::array({1, 2})}) {
    CallResult r = h->call("window_open", payload);
    EXPECT_FALSE(r.ok) << payload;
    EXPECT_NE(r.error.find("accountId"), std::string::npos) << r;
    EXPECT_EQ(r.error.find("`request`"), std::string::npos) << r;
  }
}

TEST(RequestCommand, ValueAndRejectionTextPassUnchanged) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  // Signed out, the gate answers with its class prefix, which the page needs intact.
  CallResult gated = h.call("snapshot", json::object());
  EXPECT_FALSE(gated.ok);
  EXPECT_TRUE(gated.error.starts_with("AUTH_REQUIRED: ")) << gated;

  CallResult status = h.call("app_auth_status", json::object());
  ASSERT_TRUE(status.ok) << status;
  EXPECT_EQ(status.value, json({{"connected", false}}));
}

TEST(RequestCommand, CallsFromSeveralWindowsAreAnsweredEach) {
  TempDir dir;
  auto h = signed_in_harness(dir);
  ASSERT_TRUE(h->ready()) << h->setup_error().value_or("");
  std::vector<long> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(h->send_call("snapshot", json::object()));
    ids.push_back(h->send_call("window_context", json::object()));
    ids.push_back(h->send_call("snapshot", json::object(), "product-login"));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    CallResult r = h->wait_reply(ids[i]);
    switch (i % 3) {
      case 0:
        ASSERT_TRUE(r.ok) << r;
        EXPECT_TRUE(r.value.contains("accounts")) << r;
        EXPECT_TRUE(r.value.contains("cloudBackup")) << r;
        break;
      case 1:
        ASSERT_TRUE(r.ok) << r;
        EXPECT_TRUE(r.value.is_null()) << r;
        break;
      default:
        EXPECT_EQ(r.error, kDispatcherRefusal) << r;
    }
  }
}
