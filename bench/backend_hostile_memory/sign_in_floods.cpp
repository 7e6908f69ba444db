// Floods of sign-in starts: 12,000 starts from one and from 40 addresses, 32
// starts from each of 1,000 networks and one from each of 12,000 (more than
// the table holds) while one attempt waits (probed by a whole fresh
// sign-in), and keep-alive connections from 400, 1,000 and 2,000
// addresses and from 1,000 /24 networks, each looping on POST /v1/auth/start
// as fast as its answers come.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "bench_util.hpp"
#include "harness.hpp"

namespace tandrel::bench::hostile {

namespace {

// Milliseconds of a whole fresh sign-in (start, then the status poll that the
// auto-approving program answers with a session); -1 when it failed.
double sign_in_ms(std::uint16_t port) {
  const auto t0 = std::chrono::steady_clock::now();
  try {
    Client c(port);
    if (c.call(http::verb::post, "/v1/auth/start", "{}") != 200) return -1;
    const json attempt = json::parse(c.last_body());
    if (c.call(http::verb::post, "/v1/auth/status",
               json{{"id", attempt.at("id")}, {"proof", attempt.at("proof")}}.dump()) != 200)
      return -1;
    if (!json::parse(c.last_body()).contains("token")) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// 12,000 sign-in starts as fast as 8 keep-alive clients send them, from
// `from` (round robin); then the attempts stay open. Probed by a fresh
// sign-in from 127.0.0.1.
std::string start_flood(Program& program, const std::atomic<bool>& stop, Extra& extra,
                        const std::vector<std::string>& from) {
  const auto port = program.port();
  extra.name = "a fresh sign-in";
  extra.measure = [port] { return sign_in_ms(port); };
  std::atomic<int> sent{0};
  std::mutex m;
  std::map<std::string, int> answers;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      std::unique_ptr<Client> c;
      std::size_t k = static_cast<std::size_t>(i);
      while (!stop && sent.fetch_add(1) < 12'000) {
        try {
          c = std::make_unique<Client>(port, from[k++ % from.size()]);
        } catch (const std::exception&) {
          continue;
        }
        const int status = c->call(http::verb::post, "/v1/auth/start", "{}");
        std::lock_guard g(m);
        ++answers[std::to_string(status)];
      }
    });
  for (auto& t : senders) t.join();
  return std::to_string(std::min(sent.load(), 12'000)) + " starts from " + std::to_string(from.size()) +
         " address(es); answers:" + tally(answers);
}

// `rounds` sign-in starts from each of `networks` networks (127.N.M.1, a /24
// each), one connection a start from 16 senders, while the attempt of a user
// from a network of its own waits; it is polled (and so signed in) once the
// flood ends. Probed by a fresh sign-in from 127.0.0.1.
std::string network_start_flood(Program& program, const std::atomic<bool>& stop, Extra& extra, int networks,
                                int rounds) {
  const int kNetworks = networks, kRounds = rounds;
  constexpr int kSenders = 16;
  const auto port = program.port();
  extra.name = "a fresh sign-in";
  extra.measure = [port] { return sign_in_ms(port); };
  Client user(port, "127.250.0.1");
  if (user.call(http::verb::post, "/v1/auth/start", "{}") != 200) die("start");
  const json waiting = json::parse(user.last_body());
  std::mutex m;
  std::map<std::string, int> answers;
  std::vector<double> took;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      std::vector<double> mine;
      std::map<std::string, int> seen;
      for (int round = 0; round < kRounds && !stop; ++round)
        for (int n = i; n < kNetworks && !stop; n += kSenders) {
          const auto s = std::chrono::steady_clock::now();
          int status = 0;
          try {
            Client c(port, "127." + std::to_string(1 + n / 256) + "." + std::to_string(n % 256) + ".1");
            status = c.call(http::verb::post, "/v1/auth/start", "{}");
          } catch (const std::exception&) {
          }
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
          ++seen[std::to_string(status)];
        }
      std::lock_guard g(m);
      took.insert(took.end(), mine.begin(), mine.end());
      for (const auto& [status, times] : seen) answers[status] += times;
    });
  for (auto& t : senders) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A new connection, as the program's poll: the first one has long been idle.
  const int polled = Client(port, "127.250.0.1")
                         .call(http::verb::post, "/v1/auth/status",
                               json{{"id", waiting["id"]}, {"proof", waiting["proof"]}}.dump());
  char line[512];
  std::snprintf(line, sizeof line,
                "%zu starts from %d networks in %.1f s (%.0f a second; a start's median %.1f ms, p99 %.1f ms); "
                "answers:%s; the waiting attempt's poll afterwards: %d (%s)",
                took.size(), kNetworks, secs, static_cast<double>(took.size()) / secs, median(took),
                percentile(took, 0.99), tally(answers).c_str(), polled,
                polled == 200 ? "survived, signed in" : "lost");
  return line;
}


// The length of a whole answer at the front of `got` (head and body), or 0
// while it is not all there.
std::size_t whole_answer(const std::string& got) {
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  for (std::size_t at = got.find("\r\n"); at < end; at = got.find("\r\n", at + 2)) {
    constexpr std::string_view kField = "content-length:";
    if (got.size() < at + 2 + kField.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < kField.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(got[at + 2 + i])) == kField[i];
    if (same) length = std::strtoul(got.c_str() + at + 2 + kField.size(), nullptr, 10);
  }
  return got.size() >= end + 4 + length ? end + 4 + length : 0;
}

// One keep-alive connection from each of `from`, each sending `request`
// again as soon as the answer to the last one is whole; a connection the
// server ends is opened again. Answers what came back.
std::string loop_on(std::uint16_t port, const std::vector<std::string>& from, const std::string& request,
                    const std::atomic<bool>& stop) {
  struct Conn {
    int fd = -1;
    std::string got;
  };
  std::vector<Conn> conns(from.size());
  std::map<std::string, int> answers;
  std::uint64_t sent = 0, reopened = 0;
  auto open = [&](std::size_t i) {
    conns[i].got.clear();
    conns[i].fd = open_socket(port, true, from[i]);
    if (conns[i].fd >= 0 && ::send(conns[i].fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) ++sent;
  };
  for (std::size_t i = 0; i < conns.size(); ++i) open(i);
  std::vector<pollfd> fds(conns.size());
  const auto begun = std::chrono::steady_clock::now();
  while (!stop) {
    for (std::size_t i = 0; i < conns.size(); ++i) fds[i] = {conns[i].fd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      if (c.fd < 0) {
        ++reopened;
        open(i);
        continue;
      }
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buf[16384];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.got.append(buf, static_cast<std::size_t>(n));
      while (const std::size_t whole = whole_answer(c.got)) {
        ++answers[c.got.substr(9, 3)];
        c.got.erase(0, whole);
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) ++sent;
      }
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::uint64_t answered = 0;
  for (const auto& [status, n] : answers) answered += static_cast<std::uint64_t>(n);
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  char line[160];
  std::snprintf(line, sizeof line, "%zu connections: %llu answered (%.0f a second), %llu opened again; answers:",
                conns.size(), static_cast<unsigned long long>(answered), static_cast<double>(answered) / took,
                static_cast<unsigned long long>(reopened));
  return line + tally(answers);
}

const std::string kStart =
    "POST /v1/auth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

Run looping_starts(const std::string& what, std::vector<std::string> from) {
  return {"sign-in starts looping on keep-alive connections from " + what,
          [from = std::move(from)](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) {
            return loop_on(p.port(), from, kStart, stop);
          }};
}

}  // namespace

std::vector<Run> sign_in_attacks() {
  return {
      {"sign-in start flood from one address without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return start_flood(p, stop, e, addresses(1));
       }},
      {"sign-in start flood from 40 addresses without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return start_flood(p, stop, e, addresses(40));
       }},
      {"sign-in start flood from 1000 networks while one attempt waits",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return network_start_flood(p, stop, e, 1000, 32);
       }},
      {"sign-in start flood of one start from each of 12000 networks while one attempt waits",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return network_start_flood(p, stop, e, 12'000, 1);
       }},
      looping_starts("400 addresses", many_addresses(400)),
      looping_starts("1000 addresses", many_addresses(1000)),
      looping_starts("2000 addresses", many_addresses(2000)),
      looping_starts("1000 /24 networks", networks(1000)),
  };
}

}  // namespace tandrel::bench::hostile
