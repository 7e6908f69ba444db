// The sign-in end to end: the harness runs the real program back end on the
// test shell, the real tandrel-backend program runs with auto-approval, and
// the gate opens and closes with the session.
#include <gtest/gtest.h>

#include <thread>

#include "support/backend_process.hpp"
#include "support/harness.hpp"

namespace tandrel::testing {
namespace {

TEST(SignInHarness, AutoApprovedSignInOpensTheGateAndSignOutClosesIt) {
  BackendProcess backend({"--auto-approve", "local-user"});
  Harness h(json{{"backendBaseUrl", backend.base_url()}});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");

  auto locked = h.call("snapshot", json::object());
  ASSERT_FALSE(locked.ok) << locked;
  EXPECT_EQ(locked.error.rfind("AUTH_REQUIRED: ", 0), 0u) << locked;

  auto started = h.call("app_auth_start", json::object());
  ASSERT_TRUE(started.ok) << started;
  EXPECT_EQ(started.value["pending"], true);

  json connected;
  // Polled as the page does, until the approval shows or a minute has passed.
  for (int i = 0; i < 55 && connected.is_null(); ++i) {
    auto polled = h.call("app_auth_poll", {{"callback", false}});
    ASSERT_TRUE(polled.ok) << polled;
    if (polled.value["connected"] == true) connected = polled.value;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ASSERT_FALSE(connected.is_null());
  EXPECT_EQ(connected["user"]["id"], "local-user");

  auto snapshot = h.call("snapshot", json::object());
  ASSERT_TRUE(snapshot.ok) << snapshot;
  auto status = h.call("app_auth_status", json::object());
  ASSERT_TRUE(status.ok) << status;
  EXPECT_EQ(status.value["connected"], true);

  auto out = h.call("app_auth_logout", json::object());
  ASSERT_TRUE(out.ok) << out;
  EXPECT_EQ(out.value, (json{{"connected", false}}));
  locked = h.call("snapshot", json::object());
  EXPECT_EQ(locked.error.rfind("AUTH_REQUIRED: ", 0), 0u) << locked;
  EXPECT_EQ(h.stop(), 0);
}

}  // namespace
}  // namespace tandrel::testing
