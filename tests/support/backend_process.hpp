// The tandrel-backend program as a child process over a temporary data folder,
// listening on an ephemeral loopback port; stopped with SIGTERM when dropped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tandrel::testing {

class BackendProcess {
 public:
  // extra: further arguments, e.g. {"--auto-approve", "local-user"}.
  explicit BackendProcess(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {TANDREL_BACKEND, "--data", dir_ / "data", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawn(&pid_, TANDREL_BACKEND, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start tandrel-backend");
    }
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
    ::close(out[0]);
    const std::string prefix = "tandrel-backend listening on ";
    if (first.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("tandrel-backend did not start: " + first);
    }
    base_url_ = first.substr(prefix.size());
  }
  ~BackendProcess() { stop(); }
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::string data_dir() const { return dir_ / "data"; }
  pid_t pid() const { return pid_; }
  // SIGTERM and wait; answers the wait status (-1 when already stopped).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  std::string base_url_;
};

}  // namespace tandrel::testing
