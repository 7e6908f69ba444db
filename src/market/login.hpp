// The seller-login status that the login monitor keeps and the pages poll.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/action.hpp"

namespace tandrel::login {

struct LoginStatus {
  std::string attempt;  // empty before the first attempt
  std::string phase;    // idle, waiting, saving, verifying, complete, error, timeout, cancelled
  std::string message;
  std::optional<std::string> account_id;
  std::uint64_t revision = 0;
};

// attempt "", phase "idle", message "扫码后自动识别并保存账号", no accountId, revision 0.
LoginStatus initial_login_status();

// {attempt, phase, message, accountId (or null), revision}.
json login_status_json(const LoginStatus& status);

// Holds the current status behind a mutex.
class Monitor {
 public:
  explicit Monitor(LoginStatus status = initial_login_status()) : status_(std::move(status)) {}
  LoginStatus snapshot() const {
    std::lock_guard g(mutex_);
    return status_;
  }
  // Applies fn to the status and answers the new copy; the caller bumps revision.
  template <class F>
  LoginStatus update(F&& fn) {
    std::lock_guard g(mutex_);
    fn(status_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  LoginStatus status_;
};

// A copy of the current status (the reply of the action login_status).
Result<LoginStatus> login_snapshot(Monitor& monitor);

}  // namespace tandrel::login
