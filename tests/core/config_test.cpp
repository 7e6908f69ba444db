/*
 * Checks how a JSON object of overrides is laid over a base Settings value. Accepted keys replace
 * single fields and leave the others as the base had them, while a wrong type or an unknown key
 * refuses the whole input with a message naming that key.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"

namespace tandrel {
namespace {

TEST(SettingsFromJson, AppliesGivenKeysOverTheBase) {
  auto r = settings_from_json(json{{"gatewayHost", "127.0.0.1"},
                                   {"imageCdnDomains", {"a.test"}},
                                   {"resolve", {{"h5api.m.pellow.example:443", "127.0.0.1:8443"}}},
                                   {"httpTimeoutMs", 1500},
                                   {"syncIntervalMs", 200.0}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->gateway_host, "127.0.0.1");
  EXPECT_EQ(r->image_cdn_domains, std::vector<std::string>{"a.test"});
  EXPECT_EQ(r->resolve.at("h5api.m.pellow.example:443"), "127.0.0.1:8443");
  EXPECT_EQ(r->http_timeout_ms, 1500);
  // Given as 200.0: a floating-point number with a whole value is accepted, while 1.5 is refused
  // in the next test.
  EXPECT_EQ(r->sync_interval_ms, 200);
  // Keys not given keep the base's values.
  EXPECT_EQ(r->chat_host, Settings{}.chat_host);
  EXPECT_EQ(r->login_poll_ms, Settings{}.login_poll_ms);

  Settings base;
  // Differs from the built-in default, so falling back to a fresh Settings would show.
  base.tenant_host = "tenant.test";
  auto kept = settings_from_json(json::object(), base);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tenant_host, "tenant.test");
}

TEST(SettingsFromJson, RefusesWrongTypesNamingTheKey) {
  const json bad[] = {
      {{"gatewayHost", 5}},
      {{"loginDomains", "pellow.example"}},
      {{"wechatHosts", {"a", 1}}},
      {{"resolve", {{"a:1", 2}}}},
      {{"resolve", {"a:1"}}},
      {{"chatReplyTimeoutMs", "18000"}},
      {{"loginWatchLimitMs", 1.5}},
      {{"loginPollMs", -1}},
      {{"caFile", nullptr}},
  };
  for (const auto& overrides : bad) {
    auto r = settings_from_json(overrides);
    ASSERT_FALSE(r) << overrides.dump();
    // Each row holds a single key, so the first key is the offending one.
    EXPECT_NE(r.error().find(overrides.begin().key()), std::string::npos) << r.error();
  }
  // A misspelt key is an error and not silently ignored.
  auto unknown = settings_from_json(json{{"gatewayHots", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("gatewayHots"), std::string::npos);
  EXPECT_FALSE(settings_from_json(json::array()));
}

}  // namespace
}  // namespace tandrel
