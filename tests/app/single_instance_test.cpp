// The data folder's lock and the request a later start sends, in one process:
// separate claims lock like separate programs.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/single_instance.hpp"
#include "support/temp_dir.hpp"

using namespace tandrel;
using namespace tandrel::single_instance;
using tandrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Answers one request on the holder's socket as the running program does;
// the start-up id it carried, or none for a request it could not read.
std::optional<std::string> answer_one(const Holder& holder) {
  pollfd p{holder.listen_fd(), POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return std::nullopt;
  int c = holder.accept_request();
  if (c < 0) return std::nullopt;
  std::string text;
  char buf[128];
  while (text.find('\n') == std::string::npos) {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 60000) != 1) break;
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto id = parse_present_request(text);
  if (id) (void)::send(c, kPresented.data(), kPresented.size(), MSG_NOSIGNAL);
  ::close(c);
  return id;
}

TEST(SingleInstance, PresentRequestLines) {
  EXPECT_EQ(present_request(""), "present\n");
  EXPECT_EQ(present_request("launcher-7_TIME1234"), "present launcher-7_TIME1234\n");
  // An id that is not one word of visible text is not passed on.
  EXPECT_EQ(present_request("a b"), "present\n");
  EXPECT_EQ(present_request("a\nb"), "present\n");
  EXPECT_EQ(present_request(std::string(513, 'x')), "present\n");

  struct Case {
    const char* line;
    std::optional<std::string> id;
  } cases[] = {
      {"present\n", ""},
      {"present id-1_TIME5\n", "id-1_TIME5"},
      {"present", std::nullopt},            // not a whole line
      {"present \n", std::nullopt},         // an empty id after the space
      {"present a b\n", std::nullopt},
      {"presently\n", std::nullopt},
      {"quit\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_present_request(c.line), c.id) << c.line;
}

TEST(SingleInstance, ALaterClaimAsksTheHolderAndEnds) {
  TempDir tmp;
  const std::string folder = tmp / "share/local.pellow.assistant";
  auto first = claim_folder(folder, "");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->holder);
  EXPECT_FALSE(first->forwarded);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_GE(first->holder->listen_fd(), 0);

  // The same folder reached through a link is the same folder.
  fs::create_directory_symlink(folder, tmp / "link");
  for (const std::string& path : {folder, tmp / "link"}) {
    std::optional<std::string> heard;
    std::thread holder([&] { heard = answer_one(*first->holder); });
    auto later = claim_folder(path, "launcher-7_TIME1234");
    holder.join();
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(later->forwarded) << path;
    EXPECT_FALSE(later->holder);
    EXPECT_EQ(heard, "launcher-7_TIME1234");
  }

  // Another folder has a program of its own.
  auto other = claim_folder(tmp / "other", "");
  ASSERT_TRUE(other && other->holder);

  // Once the holder ends, the next start holds the folder.
  first->holder.reset();
  auto next = claim_folder(folder, "");
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->holder);
}

TEST(SingleInstance, AFolderMadeAgainIsAnotherFolder) {
  TempDir tmp;
  const std::string folder = tmp / "data";
  auto first = claim_folder(folder, "");
  ASSERT_TRUE(first && first->holder);
  fs::remove_all(folder);
  auto again = claim_folder(folder, "");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->holder);
}

TEST(SingleInstance, AFolderThatCannotBeOpenedClaimsNothing) {
  TempDir tmp;
  const std::string folder = tmp / "data";
  { std::ofstream(folder) << "not a folder"; }
  auto claim = claim_folder(folder, "");
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_FALSE(claim->holder);
  EXPECT_FALSE(claim->forwarded);
}

}  // namespace
