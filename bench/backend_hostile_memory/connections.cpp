// Floods of connections: silent connects at 250 a second at a cap of 40,
// and as fast as they go from one, from 300 and from 20,000 addresses (probed by a
// GET /v1/me whose head comes in two pieces 300 ms apart); and one address
// holding 4,200 connections, more than the cap, each pipelining bodiless
// POST /v1/events refused from the head (401) and reading nothing.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "harness.hpp"

namespace tandrel::bench::hostile {

namespace {

// Connects that never send, `per_second` a second (0: as fast as they go),
// from `from` in turn. Probed by a signed-in GET /v1/me whose head comes in
// two pieces 300 ms apart.
std::string connect_flood(Program& program, const std::string& token, const std::atomic<bool>& stop, Extra& extra,
                          int per_second, const std::vector<std::string>& from) {
  const auto port = program.port();
  extra.name = "GET /v1/me with its head in two pieces 300 ms apart";
  extra.measure = [port, token] {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = open_socket(port, false);
    if (fd < 0) return -1.0;
    const std::string first = "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string rest = "Authorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (got.rfind("HTTP/1.1 200", 0) != 0) return -1.0;
    // The pause is the client's own.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() - 300;
  };
  // Up to 20,000 held, leaving this process files for its probes.
  rlimit files{};
  std::size_t held_at_most = 20'000;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < held_at_most + 256)
    held_at_most = files.rlim_cur > 512 ? files.rlim_cur - 256 : 256;
  std::deque<int> open;
  std::uint64_t connects = 0;
  const auto begun = std::chrono::steady_clock::now();
  while (!stop) {
    int fd = open_socket(port, true, from[connects % from.size()]);
    if (fd >= 0) {
      ++connects;
      open.push_back(fd);
    }
    while (open.size() > held_at_most) {
      ::close(open.front());
      open.pop_front();
    }
    if (per_second > 0) std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / per_second));
  }
  for (int fd : open) ::close(fd);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  char line[160];
  std::snprintf(line, sizeof line, "%llu silent connects from %zu address(es), %.0f a second",
                static_cast<unsigned long long>(connects), from.size(), static_cast<double>(connects) / took);
  return line;
}


// 4,200 connections from one address, each sending 50 bodiless POST
// /v1/events without a token at once and 50 more every second, reading
// none of the answers.
std::string pipelined_refusals(Program& program, const std::atomic<bool>& stop) {
  std::string refused;
  for (int i = 0; i < 50; ++i) refused += "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  Crowd crowd(program.port(), 4200, refused, refused);
  crowd.send_from({"127.0.0.2"});
  crowd.small_receive_buffer();
  crowd.read_nothing();
  hold(crowd, stop, std::chrono::seconds(1));
  return "4,200 connections of one address: " + crowd.summary();
}

}  // namespace

std::vector<Run> connection_attacks() {
  return {
      {"silent connects at 250 a second at a cap of 40",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra& e) {
         return connect_flood(p, token, stop, e, 250, addresses(1));
       }, {"--max-connections", "40"}},
      {"silent connects as fast as they go at the default cap",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra& e) {
         return connect_flood(p, token, stop, e, 0, addresses(1));
       }},
      {"silent connects from 300 addresses as fast as they go",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra& e) {
         return connect_flood(p, token, stop, e, 0, many_addresses(300));
       }},
      {"silent connects from 20000 addresses as fast as they go",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra& e) {
         return connect_flood(p, token, stop, e, 0, many_addresses(20'000));
       }},
      {"one address pipelining refused POST /v1/events on 4200 connections reading nothing",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) {
         return pipelined_refusals(p, stop);
       }},
  };
}

}  // namespace tandrel::bench::hostile
