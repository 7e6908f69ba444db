// The default-handler launcher with a stand-in xdg-open on PATH: the address
// arrives as one argument, never through a shell, and only exit 0 succeeds.
#include "platform/launcher.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace tandrel;
using tandrel::testing::ScopedEnv;
using tandrel::testing::TempDir;

namespace {

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes each argument on its own line, then exits with the code in the file "exit".
    const std::string script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args")
                          << "'\nexit $(cat '" << (dir_ / "exit") << "')\n";
    ::chmod(script.c_str(), 0755);
    exit_code(0);
  }
  void exit_code(int code) { std::ofstream(dir_ / "exit") << code; }
  std::string args() {
    std::ifstream in(dir_ / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

}  // namespace

TEST_F(LauncherTest, TheAddressIsOneArgumentAndExitZeroIsSuccess) {
  const std::string uri = "https://example.com/a b?x=1&y=$(touch pwned);`id`'\"";
  EXPECT_TRUE(launch_default_handler(uri));
  EXPECT_EQ(args(), uri + "\n");
  EXPECT_FALSE(std::ifstream(dir_ / "pwned").good());

  exit_code(4);
  EXPECT_FALSE(launch_default_handler("https://example.com/"));
}

TEST_F(LauncherTest, RefusesOptionsControlBytesAndAMissingOpener) {
  for (const std::string uri : {std::string(), std::string("--help"), std::string("-x"),
                                std::string("https://example.com/\nsecond"), std::string("https://e.com/\x7f")}) {
    EXPECT_FALSE(launch_default_handler(uri)) << uri;
  }
  EXPECT_EQ(args(), "");  // the opener never ran

  ScopedEnv nowhere("PATH", dir_ / "empty");
  EXPECT_FALSE(launch_default_handler("https://example.com/"));
}
