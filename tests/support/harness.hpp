// Drives the tandrel-harness binary from a test: starts it over a data folder
// with a settings object, sends calls and controls, and collects its lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/hung_wait.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tandrel::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How long a wait for the harness may take before the test counts as hung.
inline constexpr std::chrono::milliseconds kHarnessWait = kHungWait;

struct CallResult {
  bool ok = false;
  json value;         // when ok
  std::string error;  // when not ok
  json line;          // the whole reply line
};

inline std::ostream& operator<<(std::ostream& os, const CallResult& r) {
  return os << r.line.dump();
}

class Harness {
 public:
  struct Options {
    json settings = json::object();
    // Empty: a fresh folder "data" inside the harness's own temp folder
    // (not yet created, as on a first start). Otherwise used as it is.
    std::string data_dir;
    std::chrono::milliseconds start_timeout = kHarnessWait;
    // A program the harness is started through, with its arguments (prlimit
    // setting a limit, say); it must exec the harness in its own process.
    std::vector<std::string> launcher;
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(json settings) : Harness(Options{.settings = std::move(settings)}) {}
  explicit Harness(Options options) : options_(std::move(options)) {
    data_dir_ = options_.data_dir.empty() ? work_ / "data" : options_.data_dir;
    std::string settings_file = work_ / "settings.json";
    std::ofstream(settings_file) << options_.settings.dump();
    std::vector<std::string> argv = options_.launcher;
    for (std::string a : {std::string(TANDREL_HARNESS), std::string("--data"), data_dir_, std::string("--settings"),
                          settings_file, std::string("--downloads"), work_ / "downloads"})
      argv.push_back(std::move(a));
    start(argv);
    auto first = wait_line([](const json& l) { return l.contains("ready") || l.contains("setup_error"); },
                           options_.start_timeout);
    if (!first) {
      setup_error_ = "no first line from the harness";
    } else if (first->contains("setup_error")) {
      setup_error_ = (*first)["setup_error"].get<std::string>();
    } else {
      ready_ = true;
    }
  }

  ~Harness() { stop(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::optional<std::string>& setup_error() const { return setup_error_; }
  const std::string& data_dir() const { return data_dir_; }
  std::string db_path() const { return (std::filesystem::path(data_dir_) / "assistant.sqlite3").string(); }
  std::string downloads_dir() const { return work_ / "downloads"; }

  // Sends one call line; answers its id.
  long send_call(const std::string& action, const json& payload, const std::string& window = "main",
                 std::optional<std::string> url = std::nullopt) {
    return send_raw({{"command", "request"}, {"args", {{"action", action}, {"payload", payload}}}},
                    window, std::move(url));
  }
  // Sends a call line with the given command and args (or any other members); answers its id.
  long send_raw(json line, const std::string& window = "main", std::optional<std::string> url = std::nullopt) {
    long id = next_id_++;
    line["id"] = id;
    if (!line.contains("window")) line["window"] = window;
    if (url && !line.contains("url")) line["url"] = *url;
    write(line);
    return id;
  }
  CallResult wait_reply(long id, std::chrono::milliseconds timeout = kHarnessWait) {
    auto line = wait_line([id](const json& l) { return l.contains("ok") && !l.contains("control") && l.value("id", json()) == id; },
                          timeout);
    CallResult r;
    if (!line) {
      r.error = "no reply within the time limit";
      r.line = {{"timeout", true}};
      // A harness that ended instead says how: its exit status, 128 + signal.
      if (ended()) r.line["exit"] = wait_exit(1s);
      return r;
    }
    r.line = *line;
    r.ok = (*line)["ok"].get<bool>();
    if (r.ok) {
      r.value = (*line)["value"];
    } else if ((*line)["error"].is_string()) {
      r.error = (*line)["error"].get<std::string>();
    }
    return r;
  }
  CallResult call(const std::string& action, const json& payload, const std::string& window = "main",
                  std::optional<std::string> url = std::nullopt, std::chrono::milliseconds timeout = kHarnessWait) {
    return wait_reply(send_call(action, payload, window, std::move(url)), timeout);
  }
  // Sends one line of text as it is (for JSON the library would not write); the
  // caller puts the id in it.
  CallResult call_text(long id, const std::string& line, std::chrono::milliseconds timeout = kHarnessWait) {
    write_text(line);
    return wait_reply(id, timeout);
  }
  long next_id() { return next_id_++; }
  CallResult call_raw(json line, std::chrono::milliseconds timeout = kHarnessWait) {
    return wait_reply(send_raw(std::move(line)), timeout);
  }

  // Sends a control and answers the harness's answer to it (nullopt for
  // "quit", or when none came in time).
  std::optional<json> control(json line, std::chrono::milliseconds timeout = kHarnessWait) {
    long id = next_id_++;
    line["id"] = id;
    write(line);
    if (line.value("control", "") == "quit") return std::nullopt;
    return wait_line([id](const json& l) { return l.contains("control") && l.value("id", json()) == id; }, timeout);
  }

  // The harness's first line out, once it came.
  std::optional<json> first_line() const {
    std::lock_guard g(mutex_);
    if (!first_seen_) return std::nullopt;
    return first_line_;
  }

  // Every line so far (after the first), in arrival order.
  std::vector<json> lines() const {
    std::lock_guard g(mutex_);
    return lines_;
  }
  std::vector<json> events(const std::string& name = "") const {
    return select([&](const json& l) { return l.contains("event") && (name.empty() || l["event"] == name); });
  }
  std::vector<json> shell_ops(const std::string& op = "") const {
    return select([&](const json& l) { return l.contains("shell") && (op.empty() || l["shell"] == op); });
  }
  // Waits for a line matching pred (lines seen already count).
  std::optional<json> wait_line(const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds timeout = kHarnessWait) {
    std::unique_lock g(mutex_);
    std::optional<json> found;
    cv_.wait_for(g, timeout, [&] {
      for (const auto& l : all_lines_)
        if (pred(l)) {
          found = l;
          return true;
        }
      return eof_;
    });
    if (!found) {
      for (const auto& l : all_lines_)
        if (pred(l)) found = l;
    }
    return found;
  }
  // Waits until `n` lines (those seen already included) match pred; answers
  // how many did. Scans each line once, so it suits thousands of replies.
  std::size_t wait_count(const std::function<bool(const json&)>& pred, std::size_t n,
                         std::chrono::milliseconds timeout = kHarnessWait) {
    std::unique_lock g(mutex_);
    std::size_t scanned = 0, count = 0;
    auto scan = [&] {
      for (; scanned < all_lines_.size(); ++scanned)
        if (pred(all_lines_[scanned])) ++count;
      return count >= n || eof_;
    };
    cv_.wait_for(g, timeout, scan);
    scan();
    return count;
  }
  // Every line with the time it arrived, in arrival order (the first included).
  std::vector<std::pair<json, std::chrono::steady_clock::time_point>> timed_lines() const {
    std::lock_guard g(mutex_);
    std::vector<std::pair<json, std::chrono::steady_clock::time_point>> out;
    out.reserve(all_lines_.size());
    for (std::size_t i = 0; i < all_lines_.size(); ++i) out.emplace_back(all_lines_[i], arrived_[i]);
    return out;
  }
  std::optional<json> wait_event(const std::string& name, const std::string& window = "",
                                 std::chrono::milliseconds timeout = kHarnessWait) {
    return wait_line(
        [&](const json& l) { return l.value("event", "") == name && (window.empty() || l.value("window", "") == window); },
        timeout);
  }
  std::optional<json> wait_shell(const std::string& op, const std::string& label = "",
                                 std::chrono::milliseconds timeout = kHarnessWait) {
    return wait_line(
        [&](const json& l) { return l.value("shell", "") == op && (label.empty() || l.value("label", "") == label); },
        timeout);
  }
  // Forgets the lines seen so far (events and shell lines), so later waits see only new ones.
  void clear_lines() {
    std::lock_guard g(mutex_);
    lines_.clear();
    all_lines_.clear();
    arrived_.clear();
  }

  // Ends the harness ("quit", then a kill if it lingers); answers its exit status.
  int stop(std::chrono::milliseconds timeout = kHarnessWait) {
    if (pid_ <= 0) return exit_status_;
    if (in_fd_ >= 0) {
      write({{"control", "quit"}});
      ::close(in_fd_);
      in_fd_ = -1;
    }
    exit_status_ = reap(timeout);
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }
  // Ends the harness at once with SIGKILL, as a crash would; answers its exit status.
  int kill_now() {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGKILL);
    exit_status_ = reap(kHarnessWait);
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }
  // The harness has closed its output (it ended, or is ending).
  bool ended() const {
    std::lock_guard g(mutex_);
    return eof_;
  }
  // Waits for the harness to end by itself (after a setup error, say).
  int wait_exit(std::chrono::milliseconds timeout = kHarnessWait) {
    if (pid_ > 0) exit_status_ = reap(timeout);
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

 private:
  void start(const std::vector<std::string>& argv) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start the harness");
    }
    ::signal(SIGPIPE, SIG_IGN);
    in_fd_ = in_pipe[1];
    int out_fd = out_pipe[0];
    reader_ = std::thread([this, out_fd] { read_loop(out_fd); });
  }

  void read_loop(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = buffer.find('\n')) != std::string::npos) {
        std::string text = buffer.substr(0, pos);
        buffer.erase(0, pos + 1);
        json line = json::parse(text, nullptr, false);
        if (line.is_discarded()) line = {{"unparsed", text}};
        std::lock_guard g(mutex_);
        if (!first_seen_) {
          first_seen_ = true;
          first_line_ = line;
        } else {
          lines_.push_back(line);
        }
        all_lines_.push_back(std::move(line));
        arrived_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard g(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  void write(const json& line) { write_text(line.dump()); }
  void write_text(const std::string& line) {
    std::lock_guard g(write_mutex_);
    if (in_fd_ < 0) return;
    std::string text = line + "\n";
    std::string_view rest(text);
    while (!rest.empty()) {
      ssize_t n = ::write(in_fd_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int reap(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0) {
        pid_ = -1;
        return -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    if (in_fd_ >= 0) {
      ::close(in_fd_);
      in_fd_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<json> select(const std::function<bool(const json&)>& pred) const {
    std::lock_guard g(mutex_);
    std::vector<json> out;
    for (const auto& l : lines_)
      if (pred(l)) out.push_back(l);
    return out;
  }

  Options options_;
  TempDir work_;
  std::string data_dir_;
  bool ready_ = false;
  std::optional<std::string> setup_error_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int exit_status_ = -1;
  std::thread reader_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> lines_;      // after the first line
  std::vector<json> all_lines_;  // every line
  std::vector<std::chrono::steady_clock::time_point> arrived_;  // when each of all_lines_ came
  bool first_seen_ = false;
  json first_line_;
  bool eof_ = false;
  std::atomic<long> next_id_{1};
};

}  // namespace tandrel::testing
