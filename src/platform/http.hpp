// HTTP/1.1 client over libcurl: no cookie engine, no redirects followed.
// Consecutive requests reuse connections and TLS sessions; it is safe to call
// from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"
#include "runtime.hpp"

namespace tandrel {

struct Settings;

struct HttpOptions {
  std::int64_t timeout_ms = 20000;
  std::optional<std::string> user_agent;  // none: no User-Agent header
  std::string ca_file;                    // empty: the system store
  std::map<std::string, std::string> resolve;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // query already encoded
  Headers headers;
  std::string body;
  std::optional<std::int64_t> timeout_ms;  // overrides the client's limit
  std::optional<std::size_t> max_body;     // larger bodies fail with kTooLarge
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // in arrival order; names as sent
  std::string body;
  // All values of a header, names compared case-insensitively.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct HttpError {
  enum Kind { kNetwork, kTimeout, kTooLarge } kind = kNetwork;
  std::string detail;  // libcurl's text; never holds request secrets
  long status = 0;     // the status that arrived before the failure; 0 when none did
  // A failure after the whole head arrived (a body cut off, too slow or too
  // large) still carries that head: its cookies count.
  bool head = false;
  Headers headers{};  // the head's headers when `head`, in arrival order
  std::vector<std::string> header_values(std::string_view name) const;
};

class HttpClient {
 public:
  // Builds a client; fails with libcurl's own text when the library cannot start.
  static Result<std::shared_ptr<HttpClient>> create(HttpOptions options);
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // Blocking; run it through run_blocking or use send().
  std::variant<HttpResponse, HttpError> perform(const HttpRequest& request) const;
  Task<std::variant<HttpResponse, HttpError>> send(Runtime& rt, HttpRequest request) const;
  // Sends every request, at most `parallel` at once over connections kept for
  // the batch, each exactly as send() would. `done` hears each answer as it
  // arrives, in completion order and on one thread; once it answers false no
  // further request is started (those in flight still finish and are heard),
  // and requests never started are not heard of. Blocking, like perform().
  void perform_all(const std::vector<HttpRequest>& requests, std::size_t parallel,
                   const std::function<bool(std::size_t, std::variant<HttpResponse, HttpError>)>& done) const;
  Task<void> send_all(Runtime& rt, std::vector<HttpRequest> requests, std::size_t parallel,
                      std::function<bool(std::size_t, std::variant<HttpResponse, HttpError>)> done) const;
  const HttpOptions& options() const { return options_; }

 private:
  struct Pool;
  struct Exchange;
  HttpOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Form encoding: space as "+", only ASCII letters, digits and *-._ kept.
std::string form_encode(std::string_view text);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tandrel
