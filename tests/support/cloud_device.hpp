// One machine's data folder signed in to the real backend: a session issued by
// the backend itself, the program's settings pointing at it, and a sync cycle
// run the way the page runs one.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/backend.hpp"
#include "support/backend_client.hpp"
#include "support/dispatch_env.hpp"
#include "support/session.hpp"

namespace tandrel::testing {

// Signs `user` in on the backend (start, operator approval, status) and
// answers the session the program would store.
inline SeededSession backend_session(backend::Backend& backend, const std::string& base_url,
                                     const std::string& user) {
  BackendClient client(base_url);
  auto started = client.post("/v1/auth/start", json::object());
  json attempt = started.json_body();
  if (started.status != 200 || !attempt.is_object()) throw std::runtime_error("sign-in start: " + started.body);
  if (auto ok = backend.approve(attempt["id"].get<std::string>(), user); !ok)
    throw std::runtime_error("sign-in approve: " + ok.error());
  auto done = client.post("/v1/auth/status", {{"id", attempt["id"]}, {"proof", attempt["proof"]}});
  json body = done.json_body();
  if (done.status != 200 || !body.is_object()) throw std::runtime_error("sign-in status: " + done.body);
  SeededSession s;
  s.user_id = body["user"]["id"].get<std::string>();
  s.token = body["token"].get<std::string>();
  s.expires_at = body["session"]["expiresAt"].get<std::int64_t>();
  return s;
}

inline Settings backend_settings(const std::string& base_url) {
  Settings s;
  s.backend_base_url = base_url;
  return s;
}

// One cycle through the action `cloud_backup`, once any cycle still running
// (a background one after an earlier action) has ended.
inline ActionResult cloud_cycle(DispatchEnv& env) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    ActionResult r = env.call("cloud_backup");
    if (r || r.error() != "正在同步" || std::chrono::steady_clock::now() > until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until no cycle holds the run guard (background cycles included).
inline bool cycles_settled(DispatchEnv& env, std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
  auto& backup = env.app().state<cloud::Backup>();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto free_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (backup.run_held()) free_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - free_since >= quiet) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tandrel::testing
