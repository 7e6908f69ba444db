// The request command end to end through the harness: what the shell itself
// refuses, and what passes to the dispatcher unchanged.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <future>

#include "fakes/gateway.hpp"
#include "platform/shell.hpp"
#include "core/store.hpp"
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
  // Twenty snapshots of the demo's 3 MB are slow in a sanitizer build; these
  // tests are about answers, not the demo.
  mark_demo_written(data + "/assistant.sqlite3");
  return std::make_unique<Harness>(Harness::Options{.data_dir = data});
}

// The harness inherits this, so both processes protect cookies with one key.
const bool kKeyDirSet = [] {
  static TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  return true;
}();

}  // namespace

TEST(RequestCommand, OnlyTheExactNameIsTaken) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  for (const char* name : {"Request", "REQUEST", "request ", "requests", ""}) {
    CallResult r = h.call_raw({{"command", name}, {"args", {{"action", "snapshot"}, {"payload", json::object()}}},
                               {"window", "product-login"}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, unknown_command_text(name)) << r;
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

TEST(RequestCommand, AQuickCallIsNotHeldUpByASlowOne) {
  // The gateway holds the slow call until the test lets it go, so the order
  // of the answers does not depend on how fast this machine is.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fakes::FakeGateway gateway;
  gateway.on(fakes::FakeGateway::api_of("profile"), [released](const fakes::GatewayCall&) {
    released.wait_for(std::chrono::seconds(60));
    return fakes::FakeGateway::ok(json::object());
  });
  TempDir dir;
  std::string data = dir / "data";
  std::filesystem::create_directories(data);
  seed_signed_in_session(data + "/assistant.sqlite3");
  {
    auto db = open_store(data + "/assistant.sqlite3");
    ASSERT_TRUE(db) << db.error();
    const std::string shop = "live-2200";
    ASSERT_TRUE(put_record(*db, "accounts", shop, shop,
                           {{"id", shop}, {"accountId", shop}, {"mode", "live"}, {"name", "店"}, {"status", "online"}}));
    ASSERT_TRUE(store_credentials(*db, shop, {{"_m_h5_tk", "tok1_1"}, {"cookie2", "jar1"}, {"unb", "2200"}}));
  }
  Harness h(Harness::Options{.settings = gateway.harness_settings(), .data_dir = data});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");

  long slow = h.send_call("sync_profile", {{"accountId", "live-2200"}});
  for (int i = 0; i < 6000 && gateway.call_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gateway.call_count(), 1u) << "the slow call never reached the gateway";
  long quick = h.send_call("snapshot", json::object());
  CallResult quick_reply = h.wait_reply(quick);
  release.set_value();
  ASSERT_TRUE(quick_reply.ok) << quick_reply;
  // The slow call was still held at the gateway when the quick one was answered.
  auto lines = h.lines();
  auto slow_line = [&](const json& l) { return l.value("id", json()) == slow; };
  auto quick_line = [&](const json& l) { return l.value("id", json()) == quick; };
  auto quick_at = std::find_if(lines.begin(), lines.end(), quick_line);
  ASSERT_NE(quick_at, lines.end());
  EXPECT_TRUE(std::none_of(lines.begin(), quick_at, slow_line));
  CallResult slow_reply = h.wait_reply(slow);
  EXPECT_FALSE(slow_reply.line.contains("timeout")) << slow_reply;
}
