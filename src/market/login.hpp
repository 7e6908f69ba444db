// The seller-login status: one per process, shared by the login window, its
// monitor and the pages, changed only through the operations below.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/app.hpp"

namespace tandrel::login {

inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kSaving = "saving";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kError = "error";

inline constexpr std::string_view kLoginWindowLabel = "login";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kLoginStatusEvent = "login-status";

struct LoginStatus {
  std::string attempt;  // empty before the first attempt
  std::string phase;
  std::string message;
  std::optional<std::string> account_id;
  std::uint64_t revision = 0;
};

// attempt "", phase "idle", message "扫码后自动识别并保存账号", no accountId, revision 0.
LoginStatus initial_login_status();

bool is_active_phase(std::string_view phase);
bool is_terminal_phase(std::string_view phase);

// {attempt, phase, message, accountId (or null), revision}.
json login_status_json(const LoginStatus& status);
// The event payload: compact, members in the order attempt, phase, message,
// accountId, revision (receivers see them as written).
std::string login_status_event_text(const LoginStatus& status);

// Holds the one status. A holder that throws while changing it leaves the
// status unusable (poisoned) rather than half-written.
class Monitor {
 public:
  explicit Monitor(LoginStatus status = initial_login_status()) : status_(std::move(status)) {}

  // Runs fn(status) under the mutex; nullopt when poisoned or when fn threw.
  template <class F>
  auto with_status(F&& fn) -> std::optional<decltype(fn(std::declval<LoginStatus&>()))> {
    std::lock_guard g(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return fn(status_);
    } catch (...) {
      poisoned_ = true;
      return std::nullopt;
    }
  }

  // Serialises opening the login window.
  AsyncMutex& window_guard() { return window_guard_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  AsyncMutex window_guard_;
  LoginStatus status_;
};

// A new attempt in phase "waiting"; answers its id. Sends no event: the
// caller's reply carries the new status.
Result<std::string> begin_login_attempt(Monitor& monitor);
// A copy of the current status.
Result<LoginStatus> login_snapshot(Monitor& monitor);
// The attempt is the current one and still in phase "waiting".
bool is_login_waiting(Monitor& monitor, std::string_view attempt);

// The only change within an attempt: ignored for another attempt, after a
// terminal phase and when nothing would change; otherwise applied (revision
// + 1) and sent as "login-status" to the window "main". Answers whether the
// status changed. Any thread.
bool emit_login_status(App& app, std::string_view attempt, std::string_view phase, std::string_view message,
                       std::optional<std::string> account_id = std::nullopt);

}  // namespace tandrel::login
