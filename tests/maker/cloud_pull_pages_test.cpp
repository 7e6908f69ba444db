// The program's pull against the real backend when the records are large: the
// backend cuts the feed into pages bounded in bytes, and the program walks
// them all, every record arriving whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/sync_store.hpp"
#include "fakes/fault_proxy.hpp"
#include "platform/json.hpp"
#include "support/cloud_device.hpp"
#include "support/local_backend.hpp"

namespace tandrel::testing {
namespace {

json shop(const std::string& id) {
  return {{"id", id}, {"accountId", id}, {"name", "店" + id}, {"mode", "live"}, {"status", "online"}};
}

// About 60 KB of reply, its own for each rule, so that a record cut short or
// swapped with another would show.
json large_rule(const std::string& id) {
  std::string reply;
  while (reply.size() < 60'000) reply += id + " 的回复;";
  return {{"id", id},         {"accountId", "live-1"}, {"name", id},         {"keywords", {"价格"}},
          {"reply", reply},   {"enabled", true},       {"matchMode", "any"}, {"priority", 0}};
}

TEST(CloudPullPages, ManyLargeRecordsArriveWholeOverSeveralBoundedPages) {
  LocalBackend backend;
  fakes::FaultProxy proxy(backend.base_url());
  const SeededSession session = backend_session(backend.backend(), backend.base_url(), "user-7");

  constexpr int kRules = 80;  // about 4.8 MB: three pages at least
  DispatchEnv a(session, backend_settings(backend.base_url()));
  a.put("accounts", "live-1", "live-1", shop("live-1"));
  std::vector<std::string> ids;
  for (int i = 0; i < kRules; ++i) {
    ids.push_back("r" + std::to_string(i));
    a.put("rules", "live-1", ids.back(), large_rule(ids.back()));
  }
  auto pushed = cloud_cycle(a);
  ASSERT_TRUE(pushed) << pushed.error();
  ASSERT_EQ((*pushed)["uploaded"], kRules + 1) << *pushed;

  DispatchEnv b(session, backend_settings(proxy.base_url()));
  auto pulled = cloud_cycle(b);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(*pulled, (json{{"conflicts", 0}, {"downloaded", kRules + 1}, {"uploaded", 0}}));
  for (const auto& id : ids) {
    auto rule = b.find("rules", "live-1", id);
    ASSERT_TRUE(rule.has_value()) << id;
    EXPECT_EQ((*rule)["reply"], large_rule(id)["reply"]) << id;
  }
  // The program asked for 200 records a page; the bound in bytes made the pages.
  const auto pulls = proxy.requests_to("/v1/sync");
  const std::size_t total = static_cast<std::size_t>(kRules) * 60'000;
  EXPECT_GT(pulls.size(), total / backend::kMaxPullPageBytes) << pulls.size();
  for (const auto& p : pulls) EXPECT_NE(p.target.find("limit=200"), std::string::npos) << p.target;

  // Nothing is left over: the next cycle brings nothing.
  auto again = cloud_cycle(b);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["downloaded"], 0);
}

}  // namespace
}  // namespace tandrel::testing
