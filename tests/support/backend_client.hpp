// Plain HTTP calls to the backend for tests and benchmarks: one request, its
// status and body, through the program's own HTTP client.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http.hpp"

namespace tandrel::testing {

struct Answer {
  long status = 0;
  std::string body;
  std::string content_type;
  json json_body() const { return json::parse(body, nullptr, false); }
};

class BackendClient {
 public:
  explicit BackendClient(std::string base_url) : base_(std::move(base_url)), http_(HttpOptions{}) {}

  // token: sent as "Authorization: Bearer <token>".
  Answer call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
              std::optional<std::string> token = std::nullopt) const {
    HttpRequest r;
    r.method = method;
    r.url = base_ + path;
    if (body) {
      r.body = *body;
      r.headers.emplace_back("Content-Type", "application/json");
    }
    if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
    auto answer = http_.perform(r);
    if (std::holds_alternative<HttpError>(answer))
      throw std::runtime_error("backend call failed: " + std::get<HttpError>(answer).detail);
    auto& response = std::get<HttpResponse>(answer);
    Answer a{response.status, response.body, ""};
    auto types = response.header_values("Content-Type");
    if (!types.empty()) a.content_type = types.front();
    return a;
  }
  Answer post(const std::string& path, const json& body, std::optional<std::string> token = std::nullopt) const {
    return call("POST", path, body.dump(), std::move(token));
  }
  Answer get(const std::string& path, std::optional<std::string> token = std::nullopt) const {
    return call("GET", path, std::nullopt, std::move(token));
  }

 private:
  std::string base_;
  HttpClient http_;
};

}  // namespace tandrel::testing
