// One in-process backend for the backend's fuzz targets: its own folder, a
// signed-in user and a signed-in operator, so bodies reach the handlers'
// readers instead of stopping at the 401.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "backend/maker_commands.hpp"
#include "fuzz_support.hpp"

namespace tandrel::fuzz {

struct FuzzBackend {
  std::unique_ptr<backend::Backend> backend;
  std::string user_token;
  std::string operator_token;
};

inline backend::Response call(backend::Backend& b, std::string method, std::string path, std::string body,
                              const std::string& token = {}) {
  backend::Request r;
  r.method = std::move(method);
  r.target = path;
  auto q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.query = backend::parse_query(std::string_view(path).substr(q + 1));
  if (!token.empty()) r.headers["authorization"] = "Bearer " + token;
  r.headers["content-type"] = "application/json";
  r.body = std::move(body);
  return b.handle(r);
}

inline std::string sign_in(backend::Backend& b, const std::string& user) {
  auto started = call(b, "POST", "/v1/auth/start", "{}");
  auto attempt = backend::json::parse(started.body, nullptr, false);
  if (started.status != 200 || !attempt.is_object()) std::abort();
  if (!b.approve(attempt["id"].get<std::string>(), user)) std::abort();
  backend::json poll = {{"id", attempt["id"]}, {"proof", attempt["proof"]}};
  auto done = call(b, "POST", "/v1/auth/status", poll.dump());
  auto session = backend::json::parse(done.body, nullptr, false);
  if (done.status != 200 || !session.is_object() || !session.contains("token")) std::abort();
  return session["token"].get<std::string>();
}

inline FuzzBackend& fuzz_backend() {
  static FuzzBackend fb = [] {
    backend::BackendOptions options;
    options.data_dir = (scratch_folder() / "backend").string();
    auto opened = backend::Backend::open(options);
    if (!opened) std::abort();
    FuzzBackend made;
    made.backend = std::move(*opened);
    made.user_token = sign_in(*made.backend, "user-7");
    made.operator_token = sign_in(*made.backend, "op-1");
    if (!backend::run_maker_command(options, {"operator", "op-1", "on"})) std::abort();
    return made;
  }();
  return fb;
}

}  // namespace tandrel::fuzz
