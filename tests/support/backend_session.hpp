// A session issued by the real backend, and the program's settings pointing
// at it, for tests and benchmarks that sign a data folder in.
#pragma once

#include <stdexcept>
#include <string>

#include "backend/backend.hpp"
#include "core/config.hpp"
#include "support/backend_client.hpp"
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

}  // namespace tandrel::testing
