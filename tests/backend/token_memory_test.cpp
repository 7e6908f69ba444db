// The server's memory of which user a token is: the least recently seen
// token is forgotten first, one at a time, and a token refused is forgotten
// at once, so it no longer counts as its user.
#include <gtest/gtest.h>

#include "backend/backend.hpp"
#include "backend/server_hub.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {
namespace {

TEST(TokenMemory, ForgetsTheLeastRecentlySeenAndTheRefused) {
  TempDir dir;
  backend::BackendOptions b;
  b.data_dir = dir / "backend";
  auto opened = backend::Backend::open(std::move(b));
  ASSERT_TRUE(opened) << opened.error();
  backend::Hub hub(**opened, backend::ServerOptions{});
  const std::string peer = "192.0.2.7";
  auto bearer = [](int i) { return "Bearer tok-" + std::to_string(i); };
  const std::string kept = bearer(0);
  hub.note_session(&kept, "keeper");
  // Many more tokens than are remembered; the first is seen now and then.
  constexpr int kMore = 5000;
  for (int i = 1; i <= kMore; ++i) {
    const std::string a = bearer(i);
    hub.note_session(&a, "user-" + std::to_string(i));
    if (i % 1000 == 0) EXPECT_EQ(hub.principal_of(peer, &kept), "u keeper") << i;
  }
  EXPECT_EQ(hub.principal_of(peer, &kept), "u keeper");
  const std::string newest = bearer(kMore), oldest = bearer(1);
  EXPECT_EQ(hub.principal_of(peer, &newest), "u user-" + std::to_string(kMore));
  EXPECT_EQ(hub.principal_of(peer, &oldest), "n 192.0.2.7");
  // Refused (revoked or expired): its next head counts as its network.
  hub.note_session(&newest, "");
  EXPECT_EQ(hub.principal_of(peer, &newest), "n 192.0.2.7");
  EXPECT_EQ(hub.principal_of(peer, &kept), "u keeper");
}

}  // namespace
}  // namespace tandrel::testing
