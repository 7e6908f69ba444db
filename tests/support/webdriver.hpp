// Drives the real test binary under Xvfb through WebKitWebDriver: a private X
// display, the driver on a free loopback port with a temporary HOME, and a
// small WebDriver client over libcurl. Header-only, for GUI tests and benches.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/hung_wait.hpp"

extern char** environ;

namespace tandrel::gui {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / name;
    if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// A child process started without a shell; killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // env entries "NAME=value" override or extend the current environment.
  // Descriptors without FD_CLOEXEC are inherited (Xvfb's -displayfd pipe).
  // With a log file, standard error goes there.
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             const fs::path& stderr_log = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto name = entry.substr(0, entry.find('='));
      if (!env.count(name)) envs.push_back(entry);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    // TANDREL_GUI_LOG=1 keeps the driver's and the program's diagnostics.
    int log = stderr_log.empty() ? -1 : ::open(stderr_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0)
      posix_spawn_file_actions_adddup2(&actions, log, 2);
    else if (!std::getenv("TANDREL_GUI_LOG"))
      posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    if (log >= 0) ::close(log);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Xvfb on a display it picks itself (-displayfd), so parallel runs never collide.
class Display {
 public:
  void start() {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) throw std::runtime_error("Xvfb not installed");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Only the write end may reach Xvfb.
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    child_.start({*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                 {});
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
  }
  void stop() { child_.stop(); }
  const std::string& name() const { return name_; }

 private:
  Child child_;
  std::string name_;
};

inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

struct HttpAnswer {
  long status = 0;
  json body;
};

inline HttpAnswer http_json(const std::string& method, const std::string& url, const std::optional<json>& body,
                            long timeout_ms = testing::kHungWait.count()) {
  CURL* curl = curl_easy_init();
  std::string out, payload = body ? body->dump() : std::string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  HttpAnswer a;
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("webdriver: ") + curl_easy_strerror(rc) + " " + url);
  a.body = json::parse(out, nullptr, false);
  return a;
}

// WebKitWebDriver with a temporary HOME and XDG folders, on the given display.
class Driver {
 public:
  // With a log file, the driver's standard error and the program's (the driver
  // starts the program) go there; without one, to a file in home that a failed
  // test prints, so a program that died under the driver says why. Pages are
  // drawn without compositing, as the tests need; `composited` keeps the
  // engine's own default (compositing, in software on a display without a GPU).
  void start(const std::string& display, const fs::path& home, const fs::path& stderr_log = {}, bool composited = false) {
    auto driver = find_program("WebKitWebDriver");
    if (!driver) throw std::runtime_error("WebKitWebDriver not installed");
    port_ = free_port();
    log_ = stderr_log;
    own_log_ = stderr_log.empty() && !std::getenv("TANDREL_GUI_LOG");
    if (own_log_) log_ = home / "driver-stderr.log";
    fs::create_directories(home / ".config");
    fs::create_directories(home / ".local/share");
    fs::create_directories(home / ".cache");
    child_.start({*driver, "--port=" + std::to_string(port_)},
                 {{"DISPLAY", display},
                  {"HOME", home.string()},
                  {"XDG_CONFIG_HOME", (home / ".config").string()},
                  {"XDG_DATA_HOME", (home / ".local/share").string()},
                  {"XDG_CACHE_HOME", (home / ".cache").string()},
                  {"WEBKIT_DISABLE_COMPOSITING_MODE", composited ? "0" : "1"}},
                 log_);
    // A loaded machine may take minutes to start the driver.
    const auto until = std::chrono::steady_clock::now() + testing::kHungWait;
    while (std::chrono::steady_clock::now() < until) {
      try {
        if (http_json("GET", base() + "/status", std::nullopt, 1000).status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("WebKitWebDriver did not answer");
  }
  // A test that failed passes true to see that file.
  void stop(bool failed = false) {
    child_.stop();
    if (!own_log_ || !failed) return;
    own_log_ = false;  // told once
    std::ifstream in(log_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kTail = 8000;
    if (text.size() > kTail) text = "…" + text.substr(text.size() - kTail);
    std::cerr << "--- the driver's and the program's standard error ---\n" << text << "\n---\n";
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Child child_;
  int port_ = 0;
  fs::path log_;
  bool own_log_ = false;
};

// One WebDriver session: the program started by the driver in automation mode.
class Session {
 public:
  // extra_args: further switches of the test build, e.g. {"--backend-base-url", url}.
  Session(std::string driver_base, const std::string& binary, const std::vector<std::string>& labels,
          const std::vector<std::string>& extra_args = {})
      : base_(std::move(driver_base)) {
    std::string list;
    for (auto& l : labels) list += (list.empty() ? "" : ",") + l;
    json args = {"--automation", "--window-labels", list};
    for (const auto& a : extra_args) args.push_back(a);
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    // The driver answers once the program has started and shown its window.
    auto a = http_json("POST", base_ + "/session", caps);
    if (a.status != 200 || !a.body.contains("value") || !a.body["value"].contains("sessionId"))
      throw std::runtime_error("session not created: " + a.body.dump());
    id_ = a.body["value"]["sessionId"].get<std::string>();
    // The driver ends a script after 30 s and a page load after 300 s unless
    // told otherwise: on a loaded machine two animation frames can take longer.
    const auto wait = testing::kHungWait.count();
    command("POST", "/timeouts", json{{"script", wait}, {"pageLoad", wait}});
  }
  ~Session() {
    try {
      http_json("DELETE", url(""), std::nullopt, 10000);
    } catch (...) {
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  json command(const std::string& method, const std::string& path, const std::optional<json>& body = json::object(),
               long timeout_ms = testing::kHungWait.count()) {
    // A view whose web process is still starting is briefly unknown to the driver
    // (for minutes on a loaded machine).
    const auto until = std::chrono::steady_clock::now() + testing::kHungWait;
    for (;;) {
      auto a = http_json(method, url(path), method == "GET" ? std::nullopt : body, timeout_ms);
      if (a.status == 200) return a.body.value("value", json());
      bool unknown = a.body.is_object() && a.body.value("value", json::object()).value("error", "") == "no such window";
      if (!unknown || std::chrono::steady_clock::now() > until) throw std::runtime_error("webdriver " + path + ": " + a.body.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void go(const std::string& to) { command("POST", "/url", json{{"url", to}}); }
  json run(const std::string& script, json args = json::array()) {
    return command("POST", "/execute/sync", json{{"script", script}, {"args", args}});
  }
  // The script ends by calling arguments[arguments.length - 1](value).
  json run_async(const std::string& script, json args = json::array()) {
    return command("POST", "/execute/async", json{{"script", script}, {"args", args}});
  }
  std::vector<std::string> handles() { return command("GET", "/window/handles").get<std::vector<std::string>>(); }
  std::string current() { return command("GET", "/window").get<std::string>(); }
  std::string new_window() { return command("POST", "/window/new", json{{"type", "window"}})["handle"]; }
  void switch_to(const std::string& handle) { command("POST", "/window", json{{"handle", handle}}); }

 private:
  std::string url(const std::string& path) const { return base_ + "/session/" + id_ + path; }
  std::string base_;
  std::string id_;
};

// Waits until `ready` holds, polling; false on timeout. The bound only ends a
// hung test: a page load may take minutes on a loaded machine.
template <class F>
bool eventually(F ready, std::chrono::milliseconds timeout = testing::kHungWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // A script run while the page (re)loads fails at the driver: not yet.
    try {
      if (ready()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

}  // namespace tandrel::gui
