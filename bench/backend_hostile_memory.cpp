// The backend program's resident memory under hostile clients, each attack
// on a fresh server:
// - hostile bodies (deep nesting, wide arrays, many members, many small
//   objects, long texts; each close to the 1 MiB limit) sent by many
//   keep-alive clients at once to the routes that take a body;
// - slow uploads: `uploads` connections each announce a 1 MiB record, send
//   all of it but the last byte and hang, first without a token, then all
//   with one valid token; meanwhile a fresh client asks GET /v1/me over and
//   over, and the time to its answer is the figure next to the peak;
// - six attacks that each run `seconds` while a fresh client asks GET /v1/me
//   every 0.5 s: an endless chunk extension, an endless trailer (both on a
//   route that needs no session), 1,000 slow readers of a 1 MB answer, 5,000
//   idle connections, 2,000 slow heads, and 64 slow 1 MiB bodies of one user;
// - and beside them: slow readers of two users' private pull answers, large
//   pulls looping, slow bodies without a token from many addresses at a cap
//   of 200, one user's slow bodies and slow readers at a cap of 1,000, and a
//   flood of sign-in starts from one and from 40 addresses (probed by a
//   whole fresh sign-in);
// - and by several accounts, sessions or spellings: 4 and 8 accounts' slow
//   readers of their pulls (probed by another user's pull of 10 records),
//   4 accounts' slow uploads at a cap of 200 and filling the body budget
//   (probed by another user's POST /v1/events), one token in 64 spellings,
//   five tokens so and one user's 8 sessions looping on large pulls, and
//   silent connects at 250 a second at a cap of 40 and as fast as they go
//   (probed by a GET /v1/me whose head comes in two pieces 300 ms apart).
//   Each prints the peak resident memory and the probe's median, p99 and
//   failures (with how each failed one ended: its status, a close, a reset
//   or no answer).
//   bench_backend_hostile_memory [clients] [rounds] [program] [uploads] [seconds] [only]
// `only` runs just the attacks whose name contains it ("classic" for the first two).
// `program` measures another tandrel-backend build (default: this build's).
// With TANDREL_BENCH_LOG_DIR set, each program's log is kept there.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using tandrel::bench::die;
using tandrel::bench::median;

namespace {

class Client {
 public:
  // `from`: a loopback source address (127.0.0.0/8) instead of 127.0.0.1.
  explicit Client(std::uint16_t port, std::string from = "") : port_(port), from_(std::move(from)), socket_(ioc_) {
    connect();
  }
  // The status, or 0 when the connection failed.
  int call(http::verb verb, const std::string& target, const std::string& body, const std::string& token = "") {
    try {
      http::request<http::string_body> req{verb, target, 11};
      req.set(http::field::host, "127.0.0.1");
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.keep_alive(true);
      req.prepare_payload();
      http::write(socket_, req);
      // A pull page may be larger than the parser's default limit.
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(socket_, buffer_, parser);
      auto& res = parser.get();
      last_body_ = res.body();
      // A request refused from its head ends its connection.
      if (!res.keep_alive()) connect();
      return res.result_int();
    } catch (const std::exception&) {
      return 0;
    }
  }
  const std::string& last_body() const { return last_body_; }

 private:
  void connect() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buffer_.clear();
    socket_.open(tcp::v4());
    if (!from_.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address(from_), 0));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }

  std::uint16_t port_;
  std::string from_;
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string last_body_;
};

// A memory figure of /proc/PID/status in KiB: "VmRSS" now, "VmHWM" the peak.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// The program on a fresh data folder and any free port, signing in everyone
// as one user; stopped and its folder removed when dropped.
class Program {
 public:
  explicit Program(const std::string& path, const std::vector<std::string>& extra = {}) : path_(path) {
    data_ = std::filesystem::temp_directory_path() /
            ("tandrel-hostile-" + std::to_string(getpid()) + "-" + std::to_string(++runs_));
    std::vector<std::string> args = {path, "--data", data_, "--listen", "127.0.0.1:0", "--auto-approve", "bench-user"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // TANDREL_BENCH_LOG_DIR keeps each program's log (its cut and refused
    // lines) to see why a probe failed.
    const char* log_dir = std::getenv("TANDREL_BENCH_LOG_DIR");
    const std::string log = log_dir ? std::string(log_dir) + "/run-" + std::to_string(runs_) + ".log" : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, cargs.data(), environ) != 0) die("cannot start " + path);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
    ::close(out[0]);
    const auto colon = first.rfind(':');
    if (first.find("listening on") == std::string::npos || colon == std::string::npos) die("no listen line: " + first);
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1)));
  }
  ~Program() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(data_);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // A session token of the one user.
  std::string sign_in() const;
  // A session token of another user, approved by the operator's command.
  std::string sign_in_as(const std::string& user) const;
  // Runs one of the program's maker commands on its data folder.
  void command(std::vector<std::string> args) const;

 private:
  std::string path_;
  static inline int runs_ = 0;
  std::string data_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

void Program::command(std::vector<std::string> args) const {
  args.insert(args.begin(), {path_, "--data", data_});
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, path_.c_str(), &actions, nullptr, cargs.data(), environ) != 0) die("cannot run " + path_);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("command failed: " + args[1]);
}

std::string Program::sign_in_as(const std::string& user) const {
  Client admin(port_);
  if (admin.call(http::verb::post, "/v1/auth/start", "{}") != 200) die("start");
  json attempt = json::parse(admin.last_body());
  command({"approve", "--", attempt["id"].get<std::string>(), user});
  if (admin.call(http::verb::post, "/v1/auth/status", json{{"id", attempt["id"]}, {"proof", attempt["proof"]}}.dump()) != 200)
    die("status");
  return json::parse(admin.last_body())["token"];
}

std::string Program::sign_in() const {
  Client admin(port_);
  if (admin.call(http::verb::post, "/v1/auth/start", "{}") != 200) die("start");
  json attempt = json::parse(admin.last_body());
  if (admin.call(http::verb::post, "/v1/auth/status", json{{"id", attempt["id"]}, {"proof", attempt["proof"]}}.dump()) != 200)
    die("status");
  return json::parse(admin.last_body())["token"];
}

constexpr std::size_t kNear = (1 << 20) - 64;

std::vector<std::string> hostile_bodies() {
  std::vector<std::string> out;
  const std::size_t deep = 100'000;
  out.push_back("{\"data\":" + std::string(deep, '[') + std::string(deep, ']') + ",\"expectedVersion\":0}");
  std::string wide = "{\"x\":[0";
  while (wide.size() < kNear) wide += ",0";
  out.push_back(wide + "]}");
  std::string keys = "{";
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
  const auto t0 = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  double ms = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    if (got.rfind("HTTP/1.1 200", 0) == 0)
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  ::close(fd);
  return ms;
}

// `uploads` connections that each announce a 1 MiB record and send all of it
// but the last byte, as fast as the server takes it, then hang.
void slow_uploads(const std::string& program_path, int uploads, bool with_token) {
  Program program(program_path);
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
    if (::connect(u.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    ::fcntl(u.fd, F_SETFL, ::fcntl(u.fd, F_GETFL) | O_NONBLOCK);
    u.head = "PUT /v1/accounts/live-1/rules/slow-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             (with_token ? "Authorization: Bearer " + token + "\r\n" : std::string()) +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  }
  const std::string filler(64 * 1024, ' ');
  std::atomic<bool> attacking{true};
  std::vector<double> probes;
  std::vector<std::pair<double, double>> slowest;  // (ms, seconds into the attack)
  int probe_failures = 0;
  const auto attack_start = std::chrono::steady_clock::now();
  std::thread prober([&] {
    while (attacking) {
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - attack_start).count();
      const double ms = me_answer_ms(program.port(), token);
      if (ms < 0) {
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
      const std::size_t total = ups[i].head.size() + kDeclared - 1;
      const bool more = !ups[i].ended && ups[i].sent < total;
      sending = sending || more;
      fds[i] = {ups[i].ended ? -1 : ups[i].fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
    }
    if (!sending && !all_sent) all_sent = std::chrono::steady_clock::now();
    if (all_sent && std::chrono::steady_clock::now() - *all_sent > std::chrono::seconds(1)) break;
    if (::poll(fds.data(), fds.size(), 100) < 0) die("poll");
    for (std::size_t i = 0; i < ups.size(); ++i) {
      auto& u = ups[i];
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[4096];
        const ssize_t n = ::recv(u.fd, buf, sizeof buf, 0);
        if (n > 0 && u.answer.size() < 64) u.answer.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) u.ended = true;
      }
      if (fds[i].revents & POLLOUT) {
        const std::size_t total = u.head.size() + kDeclared - 1;
        const std::size_t want = std::min(filler.size(), total - u.sent);
        const char* from = u.sent < u.head.size() ? u.head.data() + u.sent : filler.data();
        const std::size_t len = u.sent < u.head.size() ? u.head.size() - u.sent : want;
        const ssize_t n = ::send(u.fd, from, len, MSG_NOSIGNAL);
        if (n > 0) u.sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) u.ended = true;
      }
    }
  }
  attacking = false;
  prober.join();
  const long peak = status_kib(program.pid(), "VmHWM");
  const long during = rss_kib(program.pid());
  std::map<std::string, int> answers;
  std::size_t body_bytes = 0;
  for (auto& u : ups) {
    body_bytes += u.sent > u.head.size() ? u.sent - u.head.size() : 0;
    ++answers[u.answer.rfind("HTTP/1.1 ", 0) == 0 ? u.answer.substr(9, 3) : std::string("none")];
    ::close(u.fd);
  }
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
    std::sort(slowest.rbegin(), slowest.rend());
    for (std::size_t i = 0; i < slowest.size() && i < 3; ++i)
      std::printf("    slow answer: %.1f ms, sent %.2f s into the attack\n", slowest[i].first, slowest[i].second);
  }
}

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
          const auto& t = targets[(i + b + r) % targets.size()];
          const int status = conns[i]->call(t.verb, t.path, bodies[b], token);
          (status == 0 ? failed : answered)++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  running = false;
  watcher.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_open = rss_kib(pid);
  conns.clear();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle_closed = rss_kib(pid);
  const int still = Client(port).call(http::verb::post, "/v1/auth/start", "{}");

  std::printf("clients %d, rounds %d, requests answered %d, failed %d, %.1f s\n", clients, rounds, answered.load(),
              failed.load(), secs);
  std::printf("resident memory: before %ld MiB, peak %ld MiB, after (connections open) %ld MiB, after (closed) %ld MiB\n",
              before / 1024, peak.load() / 1024, idle_open / 1024, idle_closed / 1024);
  std::printf("still serving: %s\n", still == 200 ? "yes" : "no");
}


// ---- Attacks with a probe --------------------------------------------------

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, at == 0 ? 0 : at - 1)];
}

// Milliseconds from connecting to a whole 200 answer of `request` (which asks
// to close) on a fresh connection; -1 when it failed or took over ten seconds.
// Why the last exchange of this thread's probe failed, for the summary.
thread_local std::string probe_failure;

// What a probe's connection ended with: its status, else how it ended.
std::string ending(const std::string& got, ssize_t last, int err) {
  if (got.size() >= 12 && got.rfind("HTTP/1.1 ", 0) == 0) return got.substr(9, 3);
  if (last == 0) return got.empty() ? "closed unanswered" : "closed mid-answer";
  if (err == EAGAIN || err == EWOULDBLOCK) return "no answer in 10 s";
  if (err == ECONNRESET) return "reset";
  return std::string("recv: ") + std::strerror(err);
}

double answer_ms(std::uint16_t port, const std::string& request) {
  const auto t0 = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  double ms = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    const int err = errno;
    if (got.rfind("HTTP/1.1 200", 0) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    else
      probe_failure = got.rfind("HTTP/1.1 200", 0) == 0 ? "over 10 s" : ending(got, n, err);
  } else {
    probe_failure = std::string("connect: ") + std::strerror(errno);
  }
  ::close(fd);
  return ms;
}

// A fresh client measuring one exchange every 0.5 s until stopped: by
// default `request` sent alone.
class Probe {
 public:
  Probe(std::uint16_t port, std::string request, const std::atomic<bool>& stop)
      : Probe([port, request = std::move(request)] { return answer_ms(port, request); }, stop) {}
  Probe(std::function<double()> measure, const std::atomic<bool>& stop)
      : thread_([this, measure = std::move(measure), &stop] {
          const auto begun = std::chrono::steady_clock::now();
          while (!stop) {
            const auto t0 = std::chrono::steady_clock::now();
            probe_failure = "failed";
            const double ms = measure();
            if (ms < 0)
              ++failures_, ++failed_as_[probe_failure];
            else
              ms_.push_back(ms);
            if (ms < 0 || ms > slowest_) {
              slowest_ = ms < 0 ? 1e9 : ms;
              slowest_at_ = std::chrono::duration<double>(t0 - begun).count();
            }
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
          }
        }) {}
  void join() { thread_.join(); }
  std::string summary(const std::string& what) const {
    char line[256];
    std::snprintf(line, sizeof line, "%s: median %.1f ms, p99 %.1f ms, %d failed of %zu (slowest sent %.1f s in)",
                  what.c_str(), ms_.empty() ? -1.0 : median(ms_), percentile(ms_, 0.99), failures_,
                  ms_.size() + failures_, slowest_at_);
    std::string out = line;
    if (!failed_as_.empty()) {
      out += "; failed as";
      for (const auto& [why, n] : failed_as_) out += " " + why + " x" + std::to_string(n);
    }
    return out;
  }

 private:
  std::vector<double> ms_;
  int failures_ = 0;
  std::map<std::string, int> failed_as_;
  double slowest_ = 0, slowest_at_ = 0;
  std::thread thread_;
};

std::string me_request(const std::string& token) {
  return "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
}

// `from`: a loopback source address (127.0.0.0/8) instead of 127.0.0.1;
// `receive_buffer`: a small one keeps what the client does not read with the
// server.
int open_socket(std::uint16_t port, bool nonblocking, const std::string& from = "", int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Many held connections: each opened with `first` sent, `every` sent on each
// tick; one the server ends is opened again (at most once a second each).
class Crowd {
 public:
  // `slow_read`: read only this many bytes, and only on a tick (0: all there is, always).
  Crowd(std::uint16_t port, std::size_t n, std::string first, std::string every = "", std::size_t slow_read = 0)
      : port_(port), first_(std::move(first)), every_(std::move(every)), slow_read_(slow_read), fds_(n, -1),
        next_open_(n) {}
  // Connection i sends from from[i % size].
  void send_from(std::vector<std::string> from) { from_ = std::move(from); }
  void small_receive_buffer() { receive_buffer_ = 4096; }
  ~Crowd() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Opens what is not open, and drops what the server has ended; `tick`:
  // sends `every` on each open one.
  void tend(bool tick) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      int& fd = fds_[i];
      if (fd >= 0 && (tick || slow_read_ == 0)) {
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, std::min(slow_read_ ? slow_read_ : sizeof buf, sizeof buf), 0);
        if (n > 0 && answers_.size() < 1000) answers_.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 12)).push_back('|');
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          fd = -1;
          ++ended_;
          next_open_[i] = now + std::chrono::seconds(1);
        } else if (tick && !every_.empty()) {
          ::send(fd, every_.data(), every_.size(), MSG_NOSIGNAL);
        }
      }
      if (fd < 0 && now >= next_open_[i]) {
        fd = open_socket(port_, true, from_.empty() ? std::string() : from_[i % from_.size()], receive_buffer_);
        if (fd >= 0 && !first_.empty()) ::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
        if (fd >= 0) ++opened_;
      }
    }
  }
  std::string summary() const {
    std::size_t open = 0;
    for (int fd : fds_) open += fd >= 0;
    return std::to_string(opened_) + " opened, " + std::to_string(ended_) + " ended by the server, " +
           std::to_string(open) + " open at the end";
  }
  // The first bytes of the answers read, for the eye.
  std::map<std::string, int> statuses() const {
    std::map<std::string, int> out;
    for (std::size_t at = 0; (at = answers_.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
      ++out[answers_.substr(at + 9, 3)];
    return out;
  }

 private:
  std::uint16_t port_;
  std::string first_, every_;
  std::size_t slow_read_;
  std::vector<int> fds_;
  std::vector<std::chrono::steady_clock::time_point> next_open_;
  std::uint64_t opened_ = 0, ended_ = 0;
  std::string answers_;
  std::vector<std::string> from_;
  int receive_buffer_ = 0;
};

std::string tally(const std::map<std::string, int>& statuses) {
  std::string out;
  for (const auto& [status, n] : statuses) out += " " + status + " x" + std::to_string(n);
  return out.empty() ? " none" : out;
}

// What an attack sets up besides its clients: another client's probe (a
// request sent alone, or an exchange of its own), and when it is ready.
struct Extra {
  std::string request;
  std::function<double()> measure;
  std::string name = "another user's POST /v1/events";
  std::atomic<bool> ready{true};
};

using Attack = std::function<std::string(Program&, const std::string& token, const std::atomic<bool>& stop, Extra&)>;

// One attack on a fresh program for `seconds` (once it has set itself up),
// GET /v1/me probed meanwhile (and the extra probe when given); prints its
// figures.
void attack_run(const std::string& program_path, const std::string& name, int seconds, const Attack& attack,
                const std::vector<std::string>& program_args = {}, bool sets_up = false) {
  Program program(program_path, program_args);
  const std::string token = program.sign_in();
  const long before = rss_kib(program.pid());
  std::atomic<bool> stop{false};
  Extra extra_setup;
  extra_setup.ready = !sets_up;
  std::string summary;
  std::unique_ptr<Probe> probe, extra;
  std::thread attacker([&] { summary = attack(program, token, stop, extra_setup); });
  // The attack sets itself up before the probes start.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  while (!extra_setup.ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long set_up = rss_kib(program.pid());
  probe = std::make_unique<Probe>(program.port(), me_request(token), stop);
  if (extra_setup.measure)
    extra = std::make_unique<Probe>(extra_setup.measure, stop);
  else if (!extra_setup.request.empty())
    extra = std::make_unique<Probe>(program.port(), extra_setup.request, stop);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  attacker.join();
  probe->join();
  if (extra) extra->join();
  const long peak = status_kib(program.pid(), "VmHWM");
  std::printf("%s\n  peak RSS %ld MiB (before %ld MiB, set up %ld MiB); %s\n", name.c_str(), peak / 1024,
              before / 1024, set_up / 1024, probe->summary("GET /v1/me").c_str());
  if (extra) std::printf("  %s\n", extra->summary(extra_setup.name).c_str());
  std::printf("  %s\n", summary.c_str());
  std::fflush(stdout);
}

// Chunked POST /v1/auth/start whose body never ends its size line or its
// trailer: connection after connection, each sending until the server ends it.
std::string endless_chunked(Program& program, const std::atomic<bool>& stop, const std::string& start) {
  const std::string head = "POST /v1/auth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string filler(64 * 1024, 'a');
  std::uint64_t sent = 0, most = 0;
  int connections = 0;
  std::map<std::string, int> answers;
  while (!stop) {
    int fd = open_socket(program.port(), false);
    if (fd < 0) break;
    ++connections;
    std::uint64_t here = 0;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    while (!stop && here < (256ull << 20)) {
      const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      here += static_cast<std::uint64_t>(n);
    }
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ++answers[n > 12 && std::string_view(buf, 9) == "HTTP/1.1 " ? std::string(buf + 9, 3) : std::string("none")];
    ::close(fd);
    sent += here;
    most = std::max(most, here);
  }
  return std::to_string(connections) + " connections sent " + std::to_string(sent >> 20) +
         " MiB in all, at most " + std::to_string(most >> 10) + " KiB on one; answers:" + tally(answers);
}

// About 1 MB of banner configuration: one banner with a large picture.
std::string large_banner_config() {
  std::string raw(740'000, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 131) & 0xff);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i + 2 < raw.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    for (int k = 18; k >= 0; k -= 6) b64 += kAlphabet[(v >> k) & 63];
  }
  return json{{"banners", {{{"id", "big"}, {"title", "大图"}, {"imageData", "data:image/png;base64," + b64}}}},
              {"version", 0}}
      .dump();
}

// Tends the crowd until stopped, with a tick every `period`.
void hold(Crowd& crowd, const std::atomic<bool>& stop, std::chrono::seconds period) {
  crowd.tend(false);
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool tick = std::chrono::steady_clock::now() >= next;
    if (tick) next += period;
    crowd.tend(tick);
  }
}

std::string slow_readers(Program& program, const std::string& token, const std::atomic<bool>& stop) {
  program.command({"operator", "bench-user", "on"});
  Client admin(program.port());
  if (admin.call(http::verb::put, "/v1/admin/home-banner", large_banner_config(), token) != 200)
    die("banner save: " + admin.last_body());
  // What one banner answer costs an ordinary client.
  std::vector<double> each;
  std::size_t size = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (admin.call(http::verb::get, "/v1/home/banner", "", token) != 200) die("banner read");
    each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    size = admin.last_body().size();
  }
  const std::string get = "GET /v1/home/banner HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // 32 bytes from each reader every 3 s.
  Crowd crowd(program.port(), 1000, get + get + get, "", 32);
  hold(crowd, stop, std::chrono::seconds(3));
  char line[160];
  std::snprintf(line, sizeof line, "banner answer %zu KiB, %.1f ms median to an ordinary client; 1,000 readers: ",
                size >> 10, median(each));
  return line + crowd.summary();
}

std::string idle_flood(Program& program, const std::atomic<bool>& stop) {
  Crowd crowd(program.port(), 5000, "");
  hold(crowd, stop, std::chrono::seconds(1));
  return "5,000 idle: " + crowd.summary();
}

// A head line every 10 s, as the common slow-head tool sends them.
std::string slow_heads(Program& program, const std::atomic<bool>& stop) {
  Crowd crowd(program.port(), 2000, "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Wait: 1\r\n");
  hold(crowd, stop, std::chrono::seconds(10));
  return "2,000 slow heads: " + crowd.summary();
}

// 64 connections of one user, each declaring a 1 MiB record and sending a
// byte of it a second.
std::string one_users_bodies(Program& program, const std::string& token, const std::atomic<bool>& stop,
                             Extra& extra) {
  const std::string other = program.sign_in_as("another-user");
  const std::string events =
      json{{"events", {{{"id", "e-1"}, {"action", "page_home"}, {"outcome", "success"}, {"durationMs", 0},
                        {"occurredAt", 1}, {"appVersion", "0.1.2"}, {"accountId", nullptr}, {"targetId", nullptr}}}}}
          .dump();
  extra.request = "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + other +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(events.size()) +
                "\r\nConnection: close\r\n\r\n" + events;
  Crowd crowd(program.port(), 64,
              "PUT /v1/accounts/live-1/rules/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{",
              " ");
  hold(crowd, stop, std::chrono::seconds(1));
  return "64 slow 1 MiB bodies of one user: " + crowd.summary() + "; answers:" + tally(crowd.statuses());
}


// ---- Attacks added with the bounds on answers, workers and places ----------

std::string sync_request(const std::string& token) {
  return "GET /v1/sync?after=0&limit=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// `n` records of about 60 KB for the token's user; answers the bytes of its
// first pull page.
std::size_t fill_records(Program& program, const std::string& token, int n) {
  Client c(program.port());
  for (int i = 0; i < n; ++i) {
    const std::string id = "big-" + std::to_string(i);
    const json body = {{"data", {{"id", id}, {"accountId", "live-1"}, {"name", "规则"}, {"note", std::string(60'000, 'x')}}},
                       {"expectedVersion", 0}};
    const int status = c.call(http::verb::put, "/v1/accounts/live-1/rules/" + id, body.dump(), token);
    if (status != 201 && status != 200) die("record " + id + ": " + std::to_string(status) + " " + c.last_body());
  }
  if (c.call(http::verb::get, "/v1/sync?after=0&limit=1000", "", token) != 200) die("pull: " + c.last_body());
  return c.last_body().size();
}

// Two users' 196 records of 60 KB; 20 connections of each ask for their pull
// page and take 16 KiB of it every 20 s.
std::string private_readers(Program& program, const std::string&, const std::atomic<bool>& stop, Extra& extra) {
  const std::string a = program.sign_in_as("reader-a"), b = program.sign_in_as("reader-b");
  const std::size_t page = fill_records(program, a, 196);
  fill_records(program, b, 196);
  extra.ready = true;
  Crowd ca(program.port(), 20, sync_request(a), "", 16384), cb(program.port(), 20, sync_request(b), "", 16384);
  ca.small_receive_buffer();
  cb.small_receive_buffer();
  std::thread other([&] { hold(cb, stop, std::chrono::seconds(20)); });
  hold(ca, stop, std::chrono::seconds(20));
  other.join();
  return "pull page " + std::to_string(page >> 10) + " KiB; 2 x 20 readers: " + ca.summary() + " / " + cb.summary() +
         "; answers:" + tally(ca.statuses()) + " /" + tally(cb.statuses());
}

// Four clients of one user asking for its large pull page over and over.
std::string looping_pulls(Program& program, const std::string&, const std::atomic<bool>& stop, Extra& extra) {
  const std::string puller = program.sign_in_as("puller");
  const std::size_t page = fill_records(program, puller, 196);
  extra.ready = true;
  std::atomic<int> pulled{0};
  std::mutex m;
  std::map<std::string, int> answers;
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i)
    loops.emplace_back([&] {
      Client c(program.port());
      while (!stop) {
        const int status = c.call(http::verb::get, "/v1/sync?after=0&limit=1000", "", puller);
        ++pulled;
        std::lock_guard g(m);
        ++answers[std::to_string(status)];
      }
    });
  for (auto& t : loops) t.join();
  return "pull page " + std::to_string(page >> 10) + " KiB; 4 clients pulled " + std::to_string(pulled.load()) +
         " times; answers:" + tally(answers);
}

std::vector<std::string> addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
  return out;
}

// 400 connections from 40 addresses (at a cap of 200), each POST
// /v1/auth/start declaring 900 bytes of body and sending one every 5 s.
std::string anonymous_bodies(Program& program, const std::atomic<bool>& stop) {
  Crowd crowd(program.port(), 400,
              "POST /v1/auth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 900\r\n\r\n{",
              " ");
  crowd.send_from(addresses(40));
  hold(crowd, stop, std::chrono::seconds(5));
  return "400 slow bodies from 40 addresses: " + crowd.summary() + "; answers:" + tally(crowd.statuses());
}

// One user's 600 slow 1 MiB bodies (a byte a second) and 600 readers of the
// 1 MB banner taking 16 KiB every 2 s, at a cap of 1,000.
std::string one_users_bodies_and_readers(Program& program, const std::string& token, const std::atomic<bool>& stop,
                                         Extra& extra) {
  program.command({"operator", "bench-user", "on"});
  Client admin(program.port());
  if (admin.call(http::verb::put, "/v1/admin/home-banner", large_banner_config(), token) != 200)
    die("banner save: " + admin.last_body());
  const std::string hog = program.sign_in_as("hog");
  extra.ready = true;
  Crowd bodies(program.port(), 600,
               "PUT /v1/accounts/live-1/rules/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + hog +
                   "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{",
               " ");
  const std::string get = "GET /v1/home/banner HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + hog + "\r\n\r\n";
  Crowd readers(program.port(), 600, get + get + get, "", 16384);
  readers.small_receive_buffer();
  std::thread reading([&] { hold(readers, stop, std::chrono::seconds(2)); });
  hold(bodies, stop, std::chrono::seconds(1));
  reading.join();
  return "one user's 600 slow bodies: " + bodies.summary() + ", answers:" + tally(bodies.statuses()) +
         "; 600 slow readers: " + readers.summary();
}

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

// 32 sign-in starts from each of 1,000 networks (127.N.M.1, a /24 each), one
// connection a start from 16 senders, while the attempt of a user from a
// network of its own waits; it is polled (and so signed in) once the flood
// ends. Probed by a fresh sign-in from 127.0.0.1.
std::string network_start_flood(Program& program, const std::atomic<bool>& stop, Extra& extra) {
  constexpr int kNetworks = 1000, kRounds = 32, kSenders = 16;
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

// ---- Attacks by several accounts, sessions or spellings of one token ----

// A request's head with a token, the scheme word spelled as given.
std::string with_scheme(const std::string& method, const std::string& target, const std::string& scheme,
                        const std::string& token, const std::string& more = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + scheme + " " + token +
         "\r\n" + more + "\r\n";
}

// Another user's probe: its pull of `records` records of 60 KB.
void probe_other_pull(Program& program, Extra& extra, int records) {
  const std::string other = program.sign_in_as("another-user");
  fill_records(program, other, records);
  extra.name = "another user's pull of " + std::to_string(records) + " records";
  extra.request = with_scheme("GET", "/v1/sync?after=0&limit=1000", "Bearer", other, "Connection: close\r\n");
}

// Another user's probe: a small POST /v1/events.
void probe_other_events(Program& program, Extra& extra) {
  const std::string other = program.sign_in_as("another-user");
  const std::string events =
      json{{"events", {{{"id", "e-1"}, {"action", "page_home"}, {"outcome", "success"}, {"durationMs", 0},
                        {"occurredAt", 1}, {"appVersion", "0.1.2"}, {"accountId", nullptr}, {"targetId", nullptr}}}}}
          .dump();
  extra.request = with_scheme("POST", "/v1/events", "Bearer", other,
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(events.size()) +
                                  "\r\nConnection: close\r\n") +
                  events;
}

// Holds crowds on threads of their own until stopped.
std::string hold_all(std::vector<std::unique_ptr<Crowd>>& crowds, const std::atomic<bool>& stop,
                     std::chrono::seconds period) {
  std::vector<std::thread> holding;
  for (auto& c : crowds) holding.emplace_back([&, c = c.get()] { hold(*c, stop, period); });
  for (auto& t : holding) t.join();
  std::map<std::string, int> statuses;
  for (auto& c : crowds)
    for (const auto& [status, n] : c->statuses()) statuses[status] += n;
  return crowds.front()->summary() + " (first of " + std::to_string(crowds.size()) + "); answers:" + tally(statuses);
}

// `accounts` users with 196 records each; `readers` connections of each ask
// for their pull page and take 16 KiB every 20 s. Probed by another user's
// pull of 10 records.
std::string accounts_readers(Program& program, const std::atomic<bool>& stop, Extra& extra, int accounts, int readers) {
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int a = 0; a < accounts; ++a) {
    const std::string token = program.sign_in_as("reader-" + std::to_string(a));
    fill_records(program, token, 196);
    crowds.push_back(std::make_unique<Crowd>(program.port(), readers, sync_request(token), "", 16384));
    crowds.back()->small_receive_buffer();
  }
  probe_other_pull(program, extra, 10);
  extra.ready = true;
  return std::to_string(accounts) + " x " + std::to_string(readers) + " readers: " +
         hold_all(crowds, stop, std::chrono::seconds(20));
}

// `accounts` users' `each` uploads declaring `declared` bytes and sending
// `pace` bytes a second. Probed by another user's POST /v1/events.
std::string accounts_uploads(Program& program, const std::atomic<bool>& stop, Extra& extra, int accounts, int each,
                             std::size_t declared, std::size_t pace) {
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int a = 0; a < accounts; ++a) {
    const std::string token = program.sign_in_as("uploader-" + std::to_string(a));
    crowds.push_back(std::make_unique<Crowd>(
        program.port(), each,
        with_scheme("PUT", "/v1/accounts/live-1/rules/slow", "Bearer", token,
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n") +
            "{",
        std::string(pace, ' ')));
  }
  probe_other_events(program, extra);
  extra.ready = true;
  return std::to_string(accounts) + " x " + std::to_string(each) + " uploads: " +
         hold_all(crowds, stop, std::chrono::seconds(1));
}

// `clients` keep-alive clients looping on one user's largest pull, each with
// one of `tokens` tokens (of `sessions_of_one` one user's, else each its own
// user's) and its own spelling of the scheme word.
std::string spelled_pulls(Program& program, const std::atomic<bool>& stop, Extra& extra, int clients, int tokens,
                          bool sessions_of_one) {
  std::vector<std::string> held;
  for (int t = 0; t < tokens; ++t) {
    held.push_back(program.sign_in_as(sessions_of_one ? "puller" : "puller-" + std::to_string(t)));
    if (!sessions_of_one || t == 0) fill_records(program, held.back(), 196);
  }
  extra.ready = true;
  std::atomic<int> pulled{0};
  std::mutex m;
  std::map<std::string, int> answers;
  std::vector<std::thread> loops;
  for (int i = 0; i < clients; ++i)
    loops.emplace_back([&, i] {
      std::string scheme = "bearer";
      for (std::size_t k = 0; k < scheme.size(); ++k)
        if ((i >> k) & 1) scheme[k] = static_cast<char>(scheme[k] - 'a' + 'A');
      const std::string request =
          with_scheme("GET", "/v1/sync?after=0&limit=1000", scheme, held[static_cast<std::size_t>(i % tokens)]);
      while (!stop) {
        int fd = open_socket(program.port(), false);
        if (fd < 0) continue;
        for (int r = 0; r < 20 && !stop; ++r) {
          if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) break;
          // The answer ends with its page's closing brace; enough to count it.
          std::string got;
          char buf[65536];
          ssize_t n = 0;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            if (got.size() > 12 && got.back() == '}') break;
          }
          if (n <= 0) break;
          ++pulled;
          std::lock_guard g(m);
          ++answers[got.substr(9, 3)];
        }
        ::close(fd);
      }
    });
  for (auto& t : loops) t.join();
  return std::to_string(clients) + " clients on " + std::to_string(tokens) + " token(s) pulled " +
         std::to_string(pulled.load()) + " times; answers:" + tally(answers);
}

// Connects that never send, `per_second` a second (0: as fast as they go),
// from another address. Probed by a signed-in GET /v1/me whose head comes in
// two pieces 300 ms apart.
std::string connect_flood(Program& program, const std::string& token, const std::atomic<bool>& stop, Extra& extra,
                          int per_second) {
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
  std::deque<int> open;
  std::uint64_t connects = 0;
  const auto begun = std::chrono::steady_clock::now();
  while (!stop) {
    int fd = open_socket(port, true, "127.0.0.2");
    if (fd >= 0) {
      ++connects;
      open.push_back(fd);
    }
    while (open.size() > 20'000) {
      ::close(open.front());
      open.pop_front();
    }
    if (per_second > 0) std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / per_second));
  }
  for (int fd : open) ::close(fd);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  char line[128];
  std::snprintf(line, sizeof line, "%llu silent connects, %.0f a second", static_cast<unsigned long long>(connects),
                static_cast<double>(connects) / took);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string program_path =
      argc > 3 ? argv[3] : (std::filesystem::path(TANDREL_TEST_BINARY).parent_path() / "tandrel-backend").string();
  const int uploads = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 30;
  const std::string only = argc > 6 ? argv[6] : "";
  auto chosen = [&](const std::string& name) { return only.empty() || name.find(only) != std::string::npos; };
  // Thousands of connections of our own.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (chosen("classic")) {
    hostile_bodies_run(program_path, clients, rounds);
    slow_uploads(program_path, uploads, false);
    slow_uploads(program_path, uploads, true);
  }
  struct Run {
    std::string name;
    Attack attack;
    std::vector<std::string> program_args = {};
    bool sets_up = false;
  };
  const std::vector<Run> attacks = {
      {"chunk extension without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) {
         return endless_chunked(p, stop, "1;");
       }},
      {"chunk trailer without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) {
         return endless_chunked(p, stop, "2\r\n{}\r\n0\r\nX-Pad: ");
       }},
      {"slow readers of a 1 MB answer with one token",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra&) {
         return slow_readers(p, token, stop);
       }},
      {"5000 idle connections without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) { return idle_flood(p, stop); }},
      {"2000 slow heads without a token",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) { return slow_heads(p, stop); }},
      {"slow bodies of one user with one token", one_users_bodies},
      {"slow readers of two users' private answers with tokens", private_readers, {}, true},
      {"large pulls looping with one token", looping_pulls, {}, true},
      {"slow bodies from 40 addresses without a token at a cap of 200",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra&) { return anonymous_bodies(p, stop); },
       {"--max-connections", "200"}},
      {"one user's slow bodies and slow readers with one token at a cap of 1000", one_users_bodies_and_readers,
       {"--max-connections", "1000"}, true},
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
         return network_start_flood(p, stop, e);
       }},
      {"slow readers of their pulls by 4 accounts",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_readers(p, stop, e, 4, 20);
       }, {}, true},
      {"slow readers of their pulls by 8 accounts",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_readers(p, stop, e, 8, 20);
       }, {}, true},
      {"slow uploads at 2 KiB/s by 4 accounts at a cap of 200",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_uploads(p, stop, e, 4, 50, 200'000, 2048);
       }, {"--max-connections", "200"}, true},
      {"slow 1 MiB uploads by 4 accounts filling the body budget",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return accounts_uploads(p, stop, e, 4, 16, 1 << 20, 1);
       }, {}, true},
      {"one token in 64 spellings looping on the largest pull",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return spelled_pulls(p, stop, e, 64, 1, true);
       }, {}, true},
      {"five tokens in 64 spellings looping on their largest pulls",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return spelled_pulls(p, stop, e, 64, 5, false);
       }, {}, true},
      {"8 sessions of one user looping on the largest pull",
       [](Program& p, const std::string&, const std::atomic<bool>& stop, Extra& e) {
         return spelled_pulls(p, stop, e, 8, 8, true);
       }, {}, true},
      {"silent connects at 250 a second at a cap of 40",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra& e) {
         return connect_flood(p, token, stop, e, 250);
       }, {"--max-connections", "40"}},
      {"silent connects as fast as they go at the default cap",
       [](Program& p, const std::string& token, const std::atomic<bool>& stop, Extra& e) {
         return connect_flood(p, token, stop, e, 0);
       }},
  };
  for (const auto& run : attacks)
    if (chosen(run.name)) attack_run(program_path, run.name, seconds, run.attack, run.program_args, run.sets_up);
  return 0;
}
