// A small scriptable HTTP/1.1 server on 127.0.0.1, plain or TLS, for tests.
// Every request is recorded verbatim and answered by the test's handler,
// which may delay the answer, drop the connection or send raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::fakes {

class TestCa;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in order, names as sent
  std::string body;
  std::string raw;  // the request's bytes exactly as received
  // First value of a header (names compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // target without the query
  std::string query() const;  // after "?", or empty
};

struct Reply {
  int status = 200;
  HeaderList headers;  // sent in order; Content-Length is added unless given
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without answering
  std::optional<std::string> raw;      // bytes sent instead of a built response
  bool close = false;                  // close the connection after answering

  static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply json(std::string body, int status = 200);
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  struct Options {
    bool tls = false;
    // Names the TLS certificate is valid for (127.0.0.1 always is).
    std::vector<std::string> hostnames = {"localhost"};
    const TestCa* ca = nullptr;  // default: TestCa::shared()
  };

  explicit HttpServer(Handler handler);
  HttpServer(Handler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  // "host:port" for the names the certificate covers, as a resolve target.
  std::string address() const;
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least n requests arrived; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (a dropped or refused TLS handshake counts too).
  std::size_t connection_count() const;
  // Connections this side has closed, for whatever reason; the wait is false on timeout.
  std::size_t closed_count() const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;
  // TLS handshakes that resumed an earlier session instead of a full one.
  std::size_t resumed_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::fakes
