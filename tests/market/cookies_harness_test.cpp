// A shop's cookie map renewed by marketplace replies, end to end: the
// harness's real start-up and dispatcher and the loopback gateway over TLS.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/store.hpp"
#include "fakes/gateway.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"

using namespace tandrel;
using fakes::FakeGateway;
using tandrel::testing::Harness;
using tandrel::testing::TempDir;

namespace {

const std::string kShop = "live-2200";

// The harness inherits this, so both processes use one protection key.
const bool kKeyDirSet = [] {
  static TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  return true;
}();

// One reply carrying Set-Cookie names the map could never be saved with, next
// to a renewed token: the shop goes on with that token.
TEST(CookieRenewal, OddSetCookieNamesLeaveTheShopWorking) {
  TempDir dir;
  const std::string data = tandrel::testing::signed_in_data_dir(dir.path());
  const std::string db_path = data + "/assistant.sqlite3";
  {
    auto db = open_store(db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(put_record(*db, "accounts", kShop, kShop,
                           {{"id", kShop}, {"accountId", kShop}, {"mode", "live"}, {"name", "店"}, {"status", "online"}}));
    ASSERT_TRUE(store_credentials(*db, kShop, {{"_m_h5_tk", "tok1_1"}, {"cookie2", "jar1"}, {"unb", "2200"}}));
  }
  FakeGateway gw;
  gw.push("profile", FakeGateway::ok(json::object(), {{"Set-Cookie", "$Version=1"},
                                                      {"Set-Cookie", "_m_h5_tk=renewed_1700000000000; Path=/"},
                                                      {"Set-Cookie", "foo bar=baz; Path=/"},
                                                      {"Set-Cookie", "=x"},
                                                      {"Set-Cookie", "x5sec=abc; Path=/"}}));
  Harness::Options options;
  options.data_dir = data;
  options.settings = gw.harness_settings();
  Harness h(options);
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");

  auto first = h.call("sync_profile", {{"accountId", kShop}});
  ASSERT_TRUE(first.ok) << first;
  auto second = h.call("sync_profile", {{"accountId", kShop}});
  ASSERT_TRUE(second.ok) << second;

  auto calls = gw.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].token, "renewed");
  EXPECT_TRUE(calls[1].sign_ok);
  EXPECT_EQ(calls[1].cookies.count("x5sec"), 1u);

  auto db = open_store(db_path);
  auto stored = load_credentials(*db, kShop);
  ASSERT_TRUE(stored && *stored) << (stored ? "no row" : stored.error());
  const AccountCookies expected = {
      {"_m_h5_tk", "renewed_1700000000000"}, {"cookie2", "jar1"}, {"unb", "2200"}, {"x5sec", "abc"}};
  EXPECT_EQ(**stored, expected);
}

}  // namespace
