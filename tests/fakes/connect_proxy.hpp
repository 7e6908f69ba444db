// An HTTP proxy on 127.0.0.1 that answers CONNECT only and tunnels every
// tunnel to one loopback port, whatever host was asked for. It lets a web
// engine reach a loopback peer under the marketplace's own host names.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::fakes {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t target_port);  // throws when it cannot listen
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The "host:port" of every CONNECT so far, in arrival order.
  std::vector<std::string> targets() const;
  // The request line of every other request (a plain-http address asked of
  // the proxy), answered 405, in arrival order.
  std::vector<std::string> plain_requests() const;

 private:
  void accept_loop();
  void tunnel(int client);

  std::uint16_t target_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> plain_;
  std::vector<std::thread> tunnels_;
  std::vector<int> sockets_;
};

}  // namespace tandrel::fakes
