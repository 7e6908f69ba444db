// Shared set-up of the backend tests: a fresh in-process backend and a client.
#pragma once

#include <gtest/gtest.h>

#include "support/backend_client.hpp"
#include "support/local_backend.hpp"

namespace tandrel::testing {

// One usage event of a batch as the backend takes it.
inline json usage_event(const std::string& id) {
  return json{{"id", id},         {"action", "page_home"}, {"outcome", "success"}, {"durationMs", 0},
              {"occurredAt", 1},  {"appVersion", "0.1.2"}, {"accountId", nullptr}, {"targetId", nullptr}};
}

class BackendTest : public ::testing::Test {
 protected:
  explicit BackendTest(LocalBackend::Options options = {})
      : server_(std::move(options)), client_(server_.base_url()) {}

  json start_attempt() {
    auto a = client_.post("/v1/auth/start", json::object());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body();
  }
  Answer poll(const json& attempt) {
    return client_.post("/v1/auth/status", {{"id", attempt["id"]}, {"proof", attempt["proof"]}});
  }
  // A whole sign-in through the operator's approval; answers the 200 body.
  json sign_in(const std::string& user = "user-7") {
    json attempt = start_attempt();
    auto approved = server_.backend().approve(attempt["id"].get<std::string>(), user);
    EXPECT_TRUE(approved) << (approved ? "" : approved.error());
    auto a = poll(attempt);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body();
  }
  std::string token_of(const json& signed_in) { return signed_in.at("token").get<std::string>(); }

  LocalBackend server_;
  BackendClient client_;
};

}  // namespace tandrel::testing
