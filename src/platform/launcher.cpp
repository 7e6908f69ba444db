#include "launcher.hpp"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <mutex>
#include <string_view>

extern char** environ;

namespace tandrel {

namespace {

std::mutex engine_mutex;
// The names set_engine_variable added to our environment.
std::vector<std::string>& engine_only_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_engine_variable(const char* name, const char* value) {
  if (::getenv(name)) return;
  if (::setenv(name, value, 0) != 0) return;
  std::lock_guard g(engine_mutex);
  engine_only_names().emplace_back(name);
}

std::vector<std::string> helper_environment() {
  std::lock_guard g(engine_mutex);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool engine_only = false;
    for (const auto& name : engine_only_names())
      engine_only = engine_only || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    if (!engine_only) out.emplace_back(entry);
  }
  return out;
}

bool launch_default_handler(const std::string& uri) {
  if (uri.empty() || uri[0] == '-') return false;
  for (unsigned char c : uri)
    if (c < 0x20 || c == 0x7f) return false;

  std::vector<std::string> env = helper_environment();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The opener's chatter stays out of our own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(uri.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tandrel
