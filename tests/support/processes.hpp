// The processes a test or benchmark started, read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel::testing {

inline std::string proc_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every process started under this one (the driver, the display, the program
// and its web and network processes), found by walking the process tree down
// from this process: another instance of the program on the machine, which
// runs under some other parent, is never counted.
inline std::vector<pid_t> descendant_processes() {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {::getpid()};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (pid_t child : children[pid]) {
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

// The process's short name, as the kernel keeps it (15 characters at most).
inline std::string process_name(pid_t pid) {
  std::string comm = proc_text("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The engine's web processes among the processes started under this one
// (the kernel keeps their name cut to "WebKitWebProces").
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (pid_t pid : descendant_processes())
    if (process_name(pid).find("WebProces") != std::string::npos) out.push_back(pid);
  return out;
}

}  // namespace tandrel::testing
