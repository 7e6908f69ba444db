// The default-handler launcher with a stand-in xdg-open on PATH: the address
// arrives as one argument, never through a shell, only exit 0 succeeds, and
// the opener gets the user's environment, not the engine's settings.
#include "platform/launcher.hpp"

#include <sys/stat.h>

#include <cstdlib>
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
    // Writes each argument on its own line and its environment, then exits with the code in the file "exit".
    const std::string script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args")
                          << "'\nenv > '" << (dir_ / "env") << "'\nexit $(cat '" << (dir_ / "exit") << "')\n";
    ::chmod(script.c_str(), 0755);
    exit_code(0);
  }
  void exit_code(int code) { std::ofstream(dir_ / "exit") << code; }
  std::string args() { return text_of("args"); }
  std::string env() { return "\n" + text_of("env"); }
  std::string text_of(const std::string& name) {
    std::ifstream in(dir_ / name);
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
  for (const std::string& uri : {std::string(), std::string("--help"), std::string("-x"),
                                std::string("https://example.com/\nsecond"), std::string("https://e.com/\x7f")}) {
    EXPECT_FALSE(launch_default_handler(uri)) << uri;
  }
  EXPECT_EQ(args(), "");  // the opener never ran

  ScopedEnv nowhere("PATH", dir_ / "empty");
  EXPECT_FALSE(launch_default_handler("https://example.com/"));
}

// A variable set for the engine reaches the engine's processes (they inherit
// this process's environment) but not the opener; one the user had set
// already keeps the user's value, and the opener gets it.
TEST_F(LauncherTest, TheOpenerGetsTheUsersEnvironmentWithoutTheEngineSettings) {
  ScopedEnv users("TANDREL_TEST_USERS_SETTING", "users");
  ::unsetenv("TANDREL_TEST_ENGINE_SETTING");
  set_engine_variable("TANDREL_TEST_ENGINE_SETTING", "engine");
  set_engine_variable("TANDREL_TEST_USERS_SETTING", "engine");
  EXPECT_STREQ(std::getenv("TANDREL_TEST_ENGINE_SETTING"), "engine");
  EXPECT_STREQ(std::getenv("TANDREL_TEST_USERS_SETTING"), "users");

  ASSERT_TRUE(launch_default_handler("https://example.com/"));
  const std::string opener = env();
  EXPECT_EQ(opener.find("\nTANDREL_TEST_ENGINE_SETTING="), std::string::npos) << opener;
  EXPECT_NE(opener.find("\nTANDREL_TEST_USERS_SETTING=users\n"), std::string::npos) << opener;
  EXPECT_NE(opener.find("\nPATH=" + dir_.path()), std::string::npos) << opener;
  ::unsetenv("TANDREL_TEST_ENGINE_SETTING");
}
