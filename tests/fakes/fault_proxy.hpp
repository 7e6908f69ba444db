// A thin scripting layer in front of a real server (the backend): requests
// pass through unchanged unless a fault is scripted for their method and path,
// in which case the proxy answers a forced status or raw body, waits first, or
// drops the connection. Every request is recorded as it arrived.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_server.hpp"

namespace tandrel {
class HttpClient;
}

namespace tandrel::fakes {

struct Fault {
  std::optional<int> status;       // answer this status instead of forwarding
  std::optional<std::string> body; // with this body (status 200 when no status is set)
  std::chrono::milliseconds delay{0};  // wait first (then forward, or answer the fault)
  bool drop = false;               // close the connection without an answer
  std::optional<std::string> raw;  // send these bytes instead of an HTTP answer

  static Fault with_status(int status, std::string body = "") {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static Fault with_body(std::string body, int status = 200) { return with_status(status, std::move(body)); }
  static Fault delayed(std::chrono::milliseconds d) {
    Fault f;
    f.delay = d;
    return f;
  }
  static Fault dropped() {
    Fault f;
    f.drop = true;
    return f;
  }
};

class FaultProxy {
 public:
  // upstream: "http://127.0.0.1:PORT" of the real server.
  explicit FaultProxy(std::string upstream);
  ~FaultProxy();

  std::string base_url() const { return server_.base_url(); }
  // The next `times` requests to method + path (query ignored) meet the fault;
  // times 0 means every one until cleared. Scripts queue per route.
  void script(const std::string& method, const std::string& path, Fault fault, int times = 1);
  void clear();
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Requests to one path, in order.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::size_t request_count() const { return server_.request_count(); }

 private:
  Reply handle(const RecordedRequest& request);
  Reply forward(const RecordedRequest& request);

  struct Scripted {
    Fault fault;
    int left;  // 0: forever
  };
  std::string upstream_;
  std::shared_ptr<HttpClient> client_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripts_;
  HttpServer server_;  // last: stops before the rest goes
};

}  // namespace tandrel::fakes
