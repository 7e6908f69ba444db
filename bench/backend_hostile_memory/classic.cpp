// The first attacks, each with figures of its own: hostile bodies (deep
// nesting, wide arrays, many members, many small objects, long texts; each
// close to the 1 MiB limit) sent by many keep-alive clients at once to the
// routes that take a body; and slow uploads, `uploads` connections each
// announcing a 1 MiB record, sending all of it but the last byte and
// hanging, first without a token, then all with one valid token, while a
// fresh client asks GET /v1/me over and over.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "bench_util.hpp"
#include "harness.hpp"

namespace tandrel::bench::hostile {

namespace {

// 1,048,512 bytes. The 64 spare bytes hold what is added after a loop passes this size, and the
// framing of the long text: 16 + 1,048,512 + 2 = 1,048,530, still under 1,048,576.
constexpr std::size_t kNear = (1 << 20) - 64;

// Builds one body per shape, in the order deep, wide, many members, many objects, long text. The
// caller picks routes by position in this list, so its length matters there.
std::vector<std::string> hostile_bodies() {
  std::vector<std::string> out;
  // This body strains nesting and not size: 100,000 brackets each way come to about 200 KB.
  const std::size_t deep = 100'000;
  out.push_back("{\"data\":" + std::string(deep, '[') + std::string(deep, ']') + ",\"expectedVersion\":0}");
  std::string wide = "{\"x\":[0";
  while (wide.size() < kNear) wide += ",0";
  out.push_back(wide + "]}");
  std::string keys = "{";
  // The running number makes every member name different, so a parser has to keep them all. Only
  // the first goes without a leading comma.
  for (int i = 0; keys.size() < kNear; ++i) keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  out.push_back(keys + "}");
  std::string objects = "{\"x\":[{}";
  while (objects.size() < kNear) objects += ",{}";
  out.push_back(objects + "]}");
  out.push_back("{\"displayName\":\"" + std::string(kNear, 'a') + "\"}");
  return out;
}

// Milliseconds from connecting to the whole answer of GET /v1/me on a fresh
// connection; -1 when it failed or took over ten seconds.
double me_answer_ms(std::uint16_t port, const std::string& token) {
  return answer_ms(port, "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nConnection: close\r\n\r\n");
}

// `uploads` connections that each announce a 1 MiB record and send all of it
// but the last byte, as fast as the server takes it, then hang.
void slow_uploads(const std::string& program_path, int uploads, bool with_token) {
  // A server of its own for each call, because the peak read at the end covers the whole life of
  // the process.
  Program program(program_path);
  // Needed even when the uploads carry no token: the prober signs its requests with it.
  const std::string token = program.sign_in();
  const long before = rss_kib(program.pid());
  constexpr std::size_t kDeclared = 1 << 20;
  struct Upload {
    int fd = -1;
    std::string head;
    std::size_t sent = 0;  // of head and body
    bool ended = false;    // the server closed or reset the connection
    std::string answer;
  };
  std::vector<Upload> ups(static_cast<std::size_t>(uploads));
  for (int i = 0; i < uploads; ++i) {
    auto& u = ups[static_cast<std::size_t>(i)];
    u.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(program.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting still blocks, so each socket is established before it turns non-blocking for the
    // poll loop.
    if (::connect(u.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    ::fcntl(u.fd, F_SETFL, ::fcntl(u.fd, F_GETFL) | O_NONBLOCK);
    u.head = "PUT /v1/accounts/live-1/rules/slow-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             (with_token ? "Authorization: Bearer " + token + "\r\n" : std::string()) +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  }
  // The body is all spaces, which JSON allows before a value, so what has arrived so far is not
  // yet malformed.
  const std::string filler(64 * 1024, ' ');
  std::atomic<bool> attacking{true};
  std::vector<double> probes;
  std::vector<std::pair<double, double>> slowest;  // (ms, seconds into the attack)
  int probe_failures = 0;
  const auto attack_start = std::chrono::steady_clock::now();
  // While this thread runs it alone touches `probes`, `slowest` and `probe_failures`, which have
  // no lock. The main thread reads them only after the join.
  std::thread prober([&] {
    while (attacking) {
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - attack_start).count();
      const double ms = me_answer_ms(program.port(), token);
      if (ms < 0) {
        // Failures are counted apart, so the -1 never enters the median or the maximum.
        ++probe_failures;
      } else {
        probes.push_back(ms);
        slowest.emplace_back(ms, at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Until every upload is all but done or ended (or half a minute has
  // passed), then one more second with everything held open.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<pollfd> fds(ups.size());
  std::optional<std::chrono::steady_clock::time_point> all_sent;
  while (std::chrono::steady_clock::now() < until) {
    bool sending = false;
    for (std::size_t i = 0; i < ups.size(); ++i) {
      // One byte short of the announced length, so the server is left waiting for a body that
      // never completes.
      const std::size_t total = ups[i].head.size() + kDeclared - 1;
      const bool more = !ups[i].ended && ups[i].sent < total;
      sending = sending || more;
      // poll() skips a negative descriptor and reports no events for it, which retires an ended
      // upload while its socket stays open until the tally. Reading is watched even after sending
      // is done, to notice an early answer or a close; POLLOUT is dropped then, or poll() would
      // return at once each time.
      fds[i] = {ups[i].ended ? -1 : ups[i].fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
    }
    // Set once, when no upload has anything left to send; ended uploads count as finished too.
    if (!sending && !all_sent) all_sent = std::chrono::steady_clock::now();
    if (all_sent && std::chrono::steady_clock::now() - *all_sent > std::chrono::seconds(1)) break;
    // The 100 ms limit brings the loop back to its clock checks even when no socket stirs.
    if (::poll(fds.data(), fds.size(), 100) < 0) die("poll");
    for (std::size_t i = 0; i < ups.size(); ++i) {
      auto& u = ups[i];
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[4096];
        const ssize_t n = ::recv(u.fd, buf, sizeof buf, 0);
        // The status line is all the tally needs, so later data is read and thrown away once 64
        // bytes are held.
        if (n > 0 && u.answer.size() < 64) u.answer.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) u.ended = true;
      }
      if (fds[i].revents & POLLOUT) {
        const std::size_t total = u.head.size() + kDeclared - 1;
        // If every send is taken whole, the 1,048,575 body bytes go out as 15 pieces of 65,536 and
        // a last one of 65,535.
        const std::size_t want = std::min(filler.size(), total - u.sent);
        // The rest of the head goes first, from where the last partial send stopped. The filler
        // has no position to keep, being the same byte throughout.
        const char* from = u.sent < u.head.size() ? u.head.data() + u.sent : filler.data();
        const std::size_t len = u.sent < u.head.size() ? u.head.size() - u.sent : want;
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the benchmark.
        const ssize_t n = ::send(u.fd, from, len, MSG_NOSIGNAL);
        if (n > 0) u.sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) u.ended = true;
      }
    }
  }
  attacking = false;
  prober.join();
  // The kernel's own high-water mark, so a short spike counts too. Both figures are taken before
  // the sockets are closed below.
  const long peak = status_kib(program.pid(), "VmHWM");
  const long during = rss_kib(program.pid());
  std::map<std::string, int> answers;
  std::size_t body_bytes = 0;
  for (auto& u : ups) {
    // The sizes are unsigned: an upload that ended within its head counts as 0 and does not wrap
    // around.
    body_bytes += u.sent > u.head.size() ? u.sent - u.head.size() : 0;
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 401 ..." is tallied as "401"; an upload that
    // got no answer counts under "none".
    ++answers[u.answer.rfind("HTTP/1.1 ", 0) == 0 ? u.answer.substr(9, 3) : std::string("none")];
    ::close(u.fd);
  }
  // Gives the server time to notice the closed connections and release their memory before the
  // last figure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = rss_kib(program.pid());
  std::string tally;
  for (const auto& [status, n] : answers) tally += " " + status + " x" + std::to_string(n);
  std::printf("%d slow 1 MiB uploads %s: body bytes taken by the socket %zu MiB, answers:%s\n", uploads,
              with_token ? "with one valid token" : "without a token", body_bytes >> 20, tally.c_str());
  std::printf("  resident memory: before %ld MiB, peak %ld MiB, at the end of the attack %ld MiB, after %ld MiB\n",
              before / 1024, peak / 1024, during / 1024, after / 1024);
  if (probes.empty()) {
    std::printf("  GET /v1/me during the attack: no answer (%d failed)\n", probe_failures);
  } else {
    std::printf("  GET /v1/me during the attack: %zu answered, median %.1f ms, max %.1f ms, %d failed\n", probes.size(),
                median(probes), *std::max_element(probes.begin(), probes.end()), probe_failures);
    // Sorting through reverse iterators puts the largest first, so the three printed are the
    // slowest, each with the moment it was sent.
    std::sort(slowest.rbegin(), slowest.rend());
    for (std::size_t i = 0; i < slowest.size() && i < 3; ++i)
      std::printf("    slow answer: %.1f ms, sent %.2f s into the attack\n", slowest[i].first, slowest[i].second);
  }
}

// Each client thread keeps one connection for all its requests while a watcher samples the
// server's memory. The figures afterwards separate what stays with idle connections from what
// stays once they are closed.
void hostile_bodies_run(const std::string& program_path, int clients, int rounds) {
  Program program(program_path);
  const pid_t pid = program.pid();
  const auto port = program.port();
  const std::string token = program.sign_in();

  const long before = rss_kib(pid);
  const auto bodies = hostile_bodies();
  struct Target {
    http::verb verb;
    std::string path;
  };
  const std::vector<Target> targets = {{http::verb::put, "/v1/accounts/live-1/rules/r1"},
                                       {http::verb::post, "/v1/forum/posts"},
                                       {http::verb::put, "/v1/me"},
                                       {http::verb::post, "/v1/me/survey"},
                                       {http::verb::post, "/v1/events"}};
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Client>(port));
  // Only the watcher stores to this, so its separate compare and store cannot lose a higher value.
  // The peak is the highest of samples taken about 20 ms apart.
  std::atomic<long> peak{before};
  std::atomic<bool> running{true};
  std::thread watcher([&] {
    while (running) {
      long now = rss_kib(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::atomic<int> answered{0}, failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t b = 0; b < bodies.size(); ++b) {
          // Five bodies and five targets: within a round a client sends each body to a different
          // route, and the next round shifts the pairing by one. Client 3 with body 4 in round 1
          // gives 8 % 5 = 3, the survey.
          const auto& t = targets[(i + b + r) % targets.size()];
          // Thread i uses only connection i, so the clients need no lock. A status of 0 counts as
          // failed; a refusal is still an answer.
          const int status = conns[i]->call(t.verb, t.path, bodies[b], token);
          (status == 0 ? failed : answered)++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Stopped only after all clients have joined, so the sampling covers the whole load.
  running = false;
  watcher.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_open = rss_kib(pid);
  conns.clear();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle_closed = rss_kib(pid);
  // A new connection and a route that needs no token show whether the server still takes
  // newcomers; only a 200 counts as yes.
  const int still = Client(port).call(http::verb::post, "/v1/auth/start", "{}");

  std::printf("clients %d, rounds %d, requests answered %d, failed %d, %.1f s\n", clients, rounds, answered.load(),
              failed.load(), secs);
  std::printf("resident memory: before %ld MiB, peak %ld MiB, after (connections open) %ld MiB, after (closed) %ld MiB\n",
              before / 1024, peak.load() / 1024, idle_open / 1024, idle_closed / 1024);
  std::printf("still serving: %s\n", still == 200 ? "yes" : "no");
}

}  // namespace

// The runs follow one another, each with its own server, so neither load nor memory carries over
// between their figures.
void classic_runs(const std::string& program_path, int clients, int rounds, int uploads) {
  hostile_bodies_run(program_path, clients, rounds);
  slow_uploads(program_path, uploads, false);
  slow_uploads(program_path, uploads, true);
}

}  // namespace tandrel::bench::hostile
