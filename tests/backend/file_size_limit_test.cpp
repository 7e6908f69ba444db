// tandrel-backend under a file-size limit, started as a user's shell starts
// it: the limit set in the child only, the signal a write past it raises at
// its default (which ends the process). The program must not be ended: a
// write past the limit is answered as a server error, and it runs on.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_client.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {
namespace {

struct Started {
  pid_t pid = -1;
  std::string base_url;  // empty when it never said where it listens
};

// The program over `data` on a loopback port, with `limit` bytes as its
// file-size limit when given.
Started start_backend(const std::string& data, std::optional<rlim_t> limit) {
  int out[2];
  if (::pipe(out) != 0) return {};
  Started started;
  started.pid = ::fork();
  if (started.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::signal(SIGXFSZ, SIG_DFL);
    if (limit) {
      const rlimit l{*limit, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &l) != 0) ::_exit(126);
    }
    std::vector<std::string> args = {TANDREL_BACKEND, "--data", data, "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TANDREL_BACKEND, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string first;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(out[0]);
  const std::string prefix = "tandrel-backend listening on ";
  if (first.rfind(prefix, 0) == 0) started.base_url = first.substr(prefix.size());
  return started;
}

// SIGTERM, then the wait status.
int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(BackendProgram, AWritePastAFileSizeLimitIsAnsweredAndTheProgramRunsOn) {
  TempDir dir;
  const std::string data = dir / "data";
  // Its store made first without the limit, as a running installation has it.
  Started made = start_backend(data, std::nullopt);
  ASSERT_FALSE(made.base_url.empty());
  ASSERT_EQ(BackendClient(made.base_url).post("/v1/auth/start", json::object()).status, 200);
  stop(made.pid);

  // Room for the store's shared index (32 KB), little for its log.
  Started limited = start_backend(data, 65536);
  ASSERT_FALSE(limited.base_url.empty()) << "it never started";
  BackendClient client(limited.base_url);
  // Each sign-in start writes a row: the log reaches the limit within a few.
  long refused = 0;
  for (int i = 0; i < 200 && refused == 0; ++i) {
    const Answer a = client.post("/v1/auth/start", json::object());
    if (a.status != 200) refused = a.status;
  }
  EXPECT_EQ(refused, 500);
  EXPECT_EQ(::waitpid(limited.pid, nullptr, WNOHANG), 0) << "the program was ended";
  // Still answering after the refused write.
  EXPECT_EQ(client.post("/v1/auth/start", "not json").status, 400);
  const int status = stop(limited.pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tandrel::testing
