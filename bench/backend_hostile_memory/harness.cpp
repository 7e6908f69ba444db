/*
 * Starts the backend program as a child process, loads it over loopback and measures how an
 * ordinary client fares meanwhile. attack_run drives it: a Program is spawned and its port read
 * from its first output line, an attack thread runs crowds or clients against it, and probe
 * threads time one exchange after another. A shared stop flag ends the attack and the probes, and
 * their results are read only after their threads are joined. Client uses Beast for whole
 * exchanges, while probes and crowds use raw sockets so that they control when bytes are sent,
 * read or left unread. Setup that fails goes to die, whereas failures under load are counted and
 * reported.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "bench_util.hpp"

extern char** environ;

namespace tandrel::bench::hostile {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connects at once, outside the try of call, so a program that cannot be reached throws from the
// constructor.
Client::Client(std::uint16_t port, std::string from) : port_(port), from_(std::move(from)), socket_(ioc_) { connect(); }

// Sends one request and waits for its whole answer. An exception from the write, the read or the
// reconnect becomes 0, and last_body_ then keeps the latest answer that was read.
int Client::call(http::verb verb, const std::string& target, const std::string& body, const std::string& token) {
  try {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.keep_alive(true);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(socket_, req);
    // A pull page may be larger than the parser's default limit.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // buffer_ outlives the call because a read may take in bytes beyond this message, which belong
    // to the next one on the same connection.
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

// Serves both the first connection and each later one. Leftover bytes of the old connection are
// cleared, or they would be parsed as the start of the next answer.
void Client::connect() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  buffer_.clear();
  socket_.open(tcp::v4());
  // bind needs a socket that is already open, hence the explicit open above. Port 0 leaves the
  // source port to the kernel.
  if (!from_.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address(from_), 0));
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
}

// Matches the field name with its colon at the start of a line only. From "VmHWM:   5120 kB" stol
// skips the blanks and stops at the unit, giving 5120; a process that is gone or a field that is
// absent gives -1.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  // Stays -1 when the file cannot be opened.
  double one = -1;
  f >> one;
  return one;
}

// Returns only once the program has printed its listen line, so callers can connect straight away
// and port() is already known.
Program::Program(const std::string& path, const std::vector<std::string>& extra) : path_(path) {
  // The process id separates harness processes running at once, and the counter separates the
  // programs within one.
  data_ = std::filesystem::temp_directory_path() /
          ("tandrel-hostile-" + std::to_string(getpid()) + "-" + std::to_string(++runs_));
  std::vector<std::string> args = {path, "--data", data_, "--listen", "127.0.0.1:0", "--auto-approve", "bench-user"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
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
  // With the parent's write end closed, a program that exits before printing a line ends the read
  // loop with end of file instead of leaving it waiting.
  std::string first;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(out[0]);
  const auto colon = first.rfind(':');
  if (first.find("listening on") == std::string::npos || colon == std::string::npos) die("no listen line: " + first);
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1)));
}

Program::~Program() {
  ::kill(pid_, SIGTERM);
  // The wait comes before the folder is removed, so the program is no longer using its files; it
  // also reaps the child.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::filesystem::remove_all(data_);
}

// Runs a second process of the same binary on the same data folder while the first keeps serving,
// and waits for it. Anything but a normal exit with code 0 ends in die.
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

// The approval has to fall between start and status: start yields an id and a proof, the command
// approves that id for the user, and status exchanges both for the token.
std::string Program::sign_in_as(const std::string& user) const {
  Client admin(port_);
  if (admin.call(http::verb::post, "/v1/auth/start", "{}") != 200) die("start");
  json attempt = json::parse(admin.last_body());
  command({"approve", "--", attempt["id"].get<std::string>(), user});
  if (admin.call(http::verb::post, "/v1/auth/status", json{{"id", attempt["id"]}, {"proof", attempt["proof"]}}.dump()) != 200)
    die("status");
  return json::parse(admin.last_body())["token"];
}

// Needs no approve command between the two calls, since the constructor starts the program with
// --auto-approve.
std::string Program::sign_in() const {
  Client admin(port_);
  if (admin.call(http::verb::post, "/v1/auth/start", "{}") != 200) die("start");
  json attempt = json::parse(admin.last_body());
  if (admin.call(http::verb::post, "/v1/auth/status", json{{"id", attempt["id"]}, {"proof", attempt["proof"]}}.dump()) != 200)
    die("status");
  return json::parse(admin.last_body())["token"];
}

// Takes the nearest rank without interpolating, on its own sorted copy. For q = 0.99, 150 values
// give ceil(148.5) = 149 and so index 148, while 10 values give index 9, the largest. No values
// give -1.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, at == 0 ? 0 : at - 1)];
}

// One per thread, so two probes running side by side do not overwrite each other's reason.
thread_local std::string probe_failure;

namespace {

// What a probe's connection ended with: its status, else how it ended.
std::string ending(const std::string& got, ssize_t last, int err) {
  // "HTTP/1.1 " is 9 characters and the status 3 more, so 12 received bytes are enough to name the
  // status, even if the connection broke afterwards.
  if (got.size() >= 12 && got.rfind("HTTP/1.1 ", 0) == 0) return got.substr(9, 3);
  if (last == 0) return got.empty() ? "closed unanswered" : "closed mid-answer";
  if (err == EAGAIN || err == EWOULDBLOCK) return "no answer in 10 s";
  if (err == ECONNRESET) return "reset";
  return std::string("recv: ") + std::strerror(err);
}

}  // namespace

// Reads until the server closes, so a request that leaves the connection open would run into the
// receive timeout.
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
    // Saved at once, because later calls may change errno before the reason is worked out.
    const int err = errno;
    // The socket timeout limits each recv, not the exchange as a whole. An answer trickling in for
    // 12 s passes every recv, so the total is checked here as well.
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

Probe::Probe(std::uint16_t port, std::string request, const std::atomic<bool>& stop)
    : Probe([port, request = std::move(request)] { return answer_ms(port, request); }, stop) {}

// thread_ is the last member declared, so the figures the loop writes are initialised before it
// starts. They have no lock and are to be read after join. The stop flag is held by reference and
// must outlive the thread.
Probe::Probe(std::function<double()> measure, const std::atomic<bool>& stop)
    : thread_([this, measure = std::move(measure), &stop] {
        const auto begun = std::chrono::steady_clock::now();
        while (!stop) {
          const auto t0 = std::chrono::steady_clock::now();
          // A default for a measure that returns a negative value without giving a reason.
          probe_failure = "failed";
          const double ms = measure();
          if (ms < 0)
            ++failures_, ++failed_as_[probe_failure];
          else
            ms_.push_back(ms);
          // A failure counts as slower than any answer: 1e9 keeps later successes from replacing
          // it, while a later failure still does, so the time reported is then that of the last
          // failure.
          if (ms < 0 || ms > slowest_) {
            slowest_ = ms < 0 ? 1e9 : ms;
            slowest_at_ = std::chrono::duration<double>(t0 - begun).count();
          }
          // Paced from the start of the exchange: one of 120 ms is followed by 380 ms of sleep,
          // one of 900 ms by the next at once. Exchanges of one probe do not overlap.
          std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
        }
      }) {}

std::string Probe::summary(const std::string& what) const {
  char line[256];
  std::snprintf(line, sizeof line, "%s: median %.1f ms, p99 %.1f ms, %d failed of %zu (slowest sent %.1f s in)",
                what.c_str(), ms_.empty() ? -1.0 : median(ms_), percentile(ms_, 0.99), failures_,
                ms_.size() + failures_, slowest_at_);
  // The reasons are added outside the fixed buffer, so its 256 bytes do not cut them off.
  std::string out = line;
  if (!failed_as_.empty()) {
    out += "; failed as";
    for (const auto& [why, n] : failed_as_) out += " " + why + " x" + std::to_string(n);
  }
  return out;
}

// Asks to close because answer_ms takes the end of the connection as the end of the answer.
std::string me_request(const std::string& token) {
  return "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
}

// `more` must consist of whole header lines, each with its own line end, as the blank line that
// ends the head is added right after it. A body may then be appended to the result.
std::string with_scheme(const std::string& method, const std::string& target, const std::string& scheme,
                        const std::string& token, const std::string& more) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + scheme + " " + token +
         "\r\n" + more + "\r\n";
}

// Content-Length counts bytes of the body, not characters. A request meant for answer_ms needs
// `close` set.
std::string json_request(const std::string& method, const std::string& target, const std::string& token,
                         const std::string& body, bool close) {
  return with_scheme(method, target, "Bearer", token,
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                         (close ? "Connection: close\r\n" : "")) +
         body;
}

int open_socket(std::uint16_t port, bool nonblocking, const std::string& from, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connecting, because the window the server may fill is negotiated during the
  // handshake.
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
  // Switched only after connecting, so the caller gets a socket that is already connected and
  // needs no wait for a pending connect.
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Opens nothing itself. Every slot starts as -1 with a next opening time at the clock's epoch, so
// the first tend opens them all without the one-second delay.
Crowd::Crowd(std::uint16_t port, std::size_t n, std::string first, std::string every, std::size_t slow_read)
    : port_(port), first_(std::move(first)), every_(std::move(every)), slow_read_(slow_read), fds_(n, -1),
      next_open_(n) {}

Crowd::~Crowd() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

// One pass over all slots: at most one recv for each open connection, then a send if it is a tick,
// then the opening of empty slots that are due. It takes no lock, so one thread tends a crowd.
void Crowd::tend(bool tick) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    int& fd = fds_[i];
    // A slow reader is left alone between ticks, so its unread data stays queued and its end is
    // noticed only on a tick.
    if (fd >= 0 && (tick || slow_read_ == 0 || read_nothing_)) {
      char buf[16384];
      // Reading nothing, a peek still tells an ended connection.
      const ssize_t n = read_nothing_ ? ::recv(fd, buf, 1, MSG_PEEK)
                                      : ::recv(fd, buf, std::min(slow_read_ ? slow_read_ : sizeof buf, sizeof buf), 0);
      // Keeps the first 12 bytes of each chunk, just enough for "HTTP/1.1 200"; the bar stops
      // neighbouring pieces from joining into a false match. Recording stops at about 1000
      // characters, so statuses() is a sample of the answers rather than a full count.
      if (n > 0 && !read_nothing_ && answers_.size() < 1000)
        answers_.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 12)).push_back('|');
      // EAGAIN only means that nothing has arrived yet. Zero or another error is taken as the
      // connection's end, and the slot rests for a second so that a refusing server is not met
      // with a tight reconnect loop.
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
      // The slot number picks the source, so a reopened connection keeps its address: with 3
      // addresses, slot 4 uses from_[1]. A failed opening leaves the slot at -1 for the next pass
      // to try.
      fd = open_socket(port_, true, from_.empty() ? std::string() : from_[i % from_.size()], receive_buffer_);
      if (fd >= 0 && !first_.empty()) ::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
      if (fd >= 0) ++opened_;
    }
  }
}

std::string Crowd::summary() const {
  std::size_t open = 0;
  for (int fd : fds_) open += fd >= 0;
  return std::to_string(opened_) + " opened, " + std::to_string(ended_) + " ended by the server, " +
         std::to_string(open) + " open at the end";
}

// Walks the recorded pieces: in "HTTP/1.1 200|HTTP/1.1 503|" it counts 200 at offset 0, then finds
// 503 at offset 13.
std::map<std::string, int> Crowd::statuses() const {
  std::map<std::string, int> out;
  for (std::size_t at = 0; (at = answers_.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
    ++out[answers_.substr(at + 9, 3)];
  return out;
}

// The first pass opens the connections before any waiting. The loop then wakes every 100 ms, which
// also bounds how long a stop goes unnoticed between passes.
void hold(Crowd& crowd, const std::atomic<bool>& stop, std::chrono::seconds period) {
  crowd.tend(false);
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool tick = std::chrono::steady_clock::now() >= next;
    // Advancing from the planned time rather than from now keeps small delays from adding up.
    if (tick) next += period;
    crowd.tend(tick);
  }
}

std::string hold_all(std::vector<std::unique_ptr<Crowd>>& crowds, const std::atomic<bool>& stop,
                     std::chrono::seconds period) {
  std::vector<std::thread> holding;
  // The pointer is copied into each thread because the loop variable changes while the threads
  // start. Each crowd has a single thread, and its statuses are read after the joins.
  for (auto& c : crowds) holding.emplace_back([&, c = c.get()] { hold(*c, stop, period); });
  for (auto& t : holding) t.join();
  std::map<std::string, int> statuses;
  for (auto& c : crowds)
    for (const auto& [status, n] : c->statuses()) statuses[status] += n;
  // Needs at least one crowd, as the first one stands for the rest in the text.
  return crowds.front()->summary() + " (first of " + std::to_string(crowds.size()) + "); answers:" + tally(statuses);
}

std::string tally(const std::map<std::string, int>& statuses) {
  std::string out;
  for (const auto& [status, n] : statuses) out += " " + status + " x" + std::to_string(n);
  return out.empty() ? " none" : out;
}

std::vector<std::string> addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
  return out;
}

std::vector<std::string> many_addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.100." + std::to_string(i / 200) + "." + std::to_string(2 + i % 200));
  return out;
}

std::vector<std::string> networks(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back("127." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256) + ".1");
  return out;
}

// Does not ask to close, so the connection can be held open after the answer.
std::string sync_request(const std::string& token) {
  return "GET /v1/sync?after=0&limit=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The note is plain ASCII, so it takes exactly `bytes` bytes in the JSON and the whole record
// slightly more.
json rule_record(const std::string& id, std::size_t bytes) {
  return {{"id", id}, {"accountId", "live-1"}, {"name", "规则"}, {"note", std::string(bytes, 'x')}};
}

// Writes one record after another over a single connection, and any status but 200 or 201 ends in
// die, so a returned size means that all `n` were accepted.
std::size_t fill_records(const Program& program, const std::string& token, int n, std::size_t bytes) {
  Client c(program.port());
  for (int i = 0; i < n; ++i) {
    const std::string id = "big-" + std::to_string(i);
    const json body = {{"data", rule_record(id, bytes)}, {"expectedVersion", 0}};
    const int status = c.call(http::verb::put, "/v1/accounts/live-1/rules/" + id, body.dump(), token);
    if (status != 201 && status != 200) die("record " + id + ": " + std::to_string(status) + " " + c.last_body());
  }
  if (c.call(http::verb::get, "/v1/sync?after=0&limit=1000", "", token) != 200) die("pull: " + c.last_body());
  return c.last_body().size();
}

// Signs in and writes records itself, so it belongs in an attack's setup, before `ready` is set.
void probe_other_pull(const Program& program, Extra& extra, int records) {
  const std::string other = program.sign_in_as("another-user");
  fill_records(program, other, records);
  extra.name = "another user's pull of " + std::to_string(records) + " records";
  extra.request = with_scheme("GET", "/v1/sync?after=0&limit=1000", "Bearer", other, "Connection: close\r\n");
}

// The request text is built once, so the probe posts the same event id each time. The name is left
// at Extra's default, which describes this request.
void probe_other_events(const Program& program, Extra& extra) {
  const std::string other = program.sign_in_as("another-user");
  const std::string events =
      json{{"events", {{{"id", "e-1"}, {"action", "page_home"}, {"outcome", "success"}, {"durationMs", 0},
                        {"occurredAt", 1}, {"appVersion", "0.1.2"}, {"accountId", nullptr}, {"targetId", nullptr}}}}}
          .dump();
  extra.request = json_request("POST", "/v1/events", other, events, true);
}

// Declares the program first so that it is destroyed last, after the threads using it have been
// joined.
Outcome attack_run(const std::string& program_path, const Run& run, int seconds) {
  Program program(program_path, run.program_args);
  const std::string token = program.sign_in();
  const long before = rss_kib(program.pid());
  std::atomic<bool> stop{false};
  Extra extra_setup;
  // A run that sets itself up must set `ready` itself, or the wait below does not end. It has to
  // fill in the extra probe first: the atomic flag is what makes those plain fields visible to
  // this thread.
  extra_setup.ready = !run.sets_up;
  std::string summary;
  std::unique_ptr<Probe> probe, extra;
  std::thread attacker([&] { summary = run.attack(program, token, stop, extra_setup); });
  // The attack sets itself up before the probes start.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  while (!extra_setup.ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read after setup, so the printed line tells the memory taken by stored records from that taken
  // by the attack.
  const long set_up = rss_kib(program.pid());
  probe = std::make_unique<Probe>(program.port(), me_request(token), stop);
  if (extra_setup.measure)
    extra = std::make_unique<Probe>(extra_setup.measure, stop);
  else if (!extra_setup.request.empty())
    extra = std::make_unique<Probe>(program.port(), extra_setup.request, stop);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before stopping, while the attack still adds to the load.
  const double load = load_average();
  stop = true;
  // The attack's summary is written by its thread and may be read only after this join.
  attacker.join();
  probe->join();
  if (extra) extra->join();
  Outcome outcome;
  outcome.name = run.name;
  // Read while the program still runs, since its /proc entry goes with it. The peak covers its
  // whole life, setup included.
  outcome.peak_mib = status_kib(program.pid(), "VmHWM") / 1024;
  outcome.other_refused = probe->failures() > 0 || (extra && extra->failures() > 0);
  // A probe without a single answer gives -1, so the larger value comes from whichever probe has
  // figures.
  outcome.p99_ms = std::max(probe->p99(), extra ? extra->p99() : -1.0);
  outcome.load = load;
  std::printf("%s\n  peak RSS %ld MiB (before %ld MiB, set up %ld MiB); load average %.1f; %s\n", run.name.c_str(),
              outcome.peak_mib, before / 1024, set_up / 1024, load, probe->summary("GET /v1/me").c_str());
  if (extra) std::printf("  %s\n", extra->summary(extra_setup.name).c_str());
  std::printf("  %s\n", summary.c_str());
  std::fflush(stdout);
  return outcome;
}

}  // namespace tandrel::bench::hostile
