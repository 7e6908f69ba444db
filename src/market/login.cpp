#include "market/login.hpp"

#include <array>

#include "core/raw_json.hpp"
#include "platform/crypto.hpp"

namespace tandrel::login {

namespace {

constexpr std::array<std::string_view, 3> kActive = {kWaiting, kSaving, kVerifying};
constexpr std::array<std::string_view, 4> kTerminal = {kCancelled, kTimeout, kComplete, kError};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view phase) {
  for (auto p : set)
    if (p == phase) return true;
  return false;
}

}  // namespace

LoginStatus initial_login_status() {
  LoginStatus s;
  s.phase = "idle";
  s.message = "扫码后自动识别并保存账号";
  return s;
}

bool is_active_phase(std::string_view phase) { return one_of(kActive, phase); }
bool is_terminal_phase(std::string_view phase) { return one_of(kTerminal, phase); }

json login_status_json(const LoginStatus& status) {
  return json{{"attempt", status.attempt},
              {"phase", status.phase},
              {"message", status.message},
              {"accountId", status.account_id ? json(*status.account_id) : json(nullptr)},
              {"revision", status.revision}};
}

std::string login_status_event_text(const LoginStatus& status) {
  std::string out = "{\"attempt\":";
  raw_json::append_string(out, status.attempt);
  out += ",\"phase\":";
  raw_json::append_string(out, status.phase);
  out += ",\"message\":";
  raw_json::append_string(out, status.message);
  out += ",\"accountId\":";
  if (status.account_id) {
    raw_json::append_string(out, *status.account_id);
  } else {
    out += "null";
  }
  out += ",\"revision\":" + std::to_string(status.revision) + "}";
  return out;
}

Result<std::string> begin_login_attempt(Monitor& monitor) {
  std::string attempt = crypto::uuid_v4();
  auto began = monitor.with_status([&attempt](LoginStatus& s) {
    LoginStatus next;
    next.attempt = attempt;
    next.phase = std::string(kWaiting);
    next.message = "正在等待扫码登录，每秒自动检测…";
    next.revision = s.revision + 1;
    s = std::move(next);
    return true;
  });
  if (!began) return fail("无法启动登录检测");
  return attempt;
}

Result<LoginStatus> login_snapshot(Monitor& monitor) {
  auto copy = monitor.with_status([](LoginStatus& s) { return s; });
  if (!copy) return fail("无法读取登录检测状态");
  return std::move(*copy);
}

bool is_login_waiting(Monitor& monitor, std::string_view attempt) {
  auto s = login_snapshot(monitor);
  return s && s->attempt == attempt && s->phase == kWaiting;
}

bool emit_login_status(App& app, std::string_view attempt, std::string_view phase, std::string_view message,
                       std::optional<std::string> account_id) {
  auto changed = app.state<Monitor>().with_status([&](LoginStatus& s) -> std::optional<LoginStatus> {
    if (s.attempt != attempt) return std::nullopt;
    if (is_terminal_phase(s.phase)) return std::nullopt;
    if (s.phase == phase && s.message == message && s.account_id == account_id) return std::nullopt;
    s.phase = std::string(phase);
    s.message = std::string(message);
    s.account_id = std::move(account_id);
    s.revision += 1;
    return s;
  });
  if (!changed || !*changed) return false;
  // Sent after the mutex is released; the revision orders updates that cross.
  Shell& shell = app.shell();
  std::string text = login_status_event_text(**changed);
  shell.post_main([&shell, text = std::move(text)] {
    shell.emit_text(std::string(kMainWindowLabel), std::string(kLoginStatusEvent), text);
  });
  return true;
}

}  // namespace tandrel::login
