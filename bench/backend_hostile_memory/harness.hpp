// What every hostile-client attack on the backend program shares: the
// program on a fresh data folder, clients (one keep-alive client, crowds of
// raw connections, loopers), the fresh client probing meanwhile, and the run
// of one attack with its figures.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace tandrel::bench::hostile {

namespace http = boost::beast::http;
using json = nlohmann::json;

// One keep-alive connection speaking whole requests.
class Client {
 public:
  // `from`: a loopback source address (127.0.0.0/8) instead of 127.0.0.1.
  explicit Client(std::uint16_t port, std::string from = "");
  // The status, or 0 when the connection failed.
  int call(http::verb verb, const std::string& target, const std::string& body, const std::string& token = "");
  const std::string& last_body() const { return last_body_; }

 private:
  void connect();

  std::uint16_t port_;
  std::string from_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string last_body_;
};

// A memory figure of /proc/PID/status in KiB: "VmRSS" now, "VmHWM" the peak.
long status_kib(pid_t pid, const std::string& field);
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
// The machine's load average over the last minute.
double load_average();

// The program on a fresh data folder and any free port, signing in everyone
// as one user; stopped and its folder removed when dropped.
class Program {
 public:
  explicit Program(const std::string& path, const std::vector<std::string>& extra = {});
  ~Program();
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

double percentile(std::vector<double> v, double q);

// Why the last exchange of this thread's probe failed, for the summary.
extern thread_local std::string probe_failure;
// Milliseconds from connecting to a whole 200 answer of `request` (which asks
// to close) on a fresh connection; -1 when it failed or took over ten seconds.
double answer_ms(std::uint16_t port, const std::string& request);

// A fresh client measuring one exchange every 0.5 s until stopped: by
// default `request` sent alone.
class Probe {
 public:
  Probe(std::uint16_t port, std::string request, const std::atomic<bool>& stop);
  Probe(std::function<double()> measure, const std::atomic<bool>& stop);
  void join() { thread_.join(); }
  std::string summary(const std::string& what) const;
  int failures() const { return failures_; }
  double p99() const { return percentile(ms_, 0.99); }

 private:
  std::vector<double> ms_;
  int failures_ = 0;
  std::map<std::string, int> failed_as_;
  double slowest_ = 0, slowest_at_ = 0;
  std::thread thread_;
};

std::string me_request(const std::string& token);
// A request's head with a token, the scheme word spelled as given.
std::string with_scheme(const std::string& method, const std::string& target, const std::string& scheme,
                        const std::string& token, const std::string& more = "");
// A whole request with a JSON body and a token.
std::string json_request(const std::string& method, const std::string& target, const std::string& token,
                         const std::string& body, bool close = false);

// `from`: a loopback source address (127.0.0.0/8) instead of 127.0.0.1;
// `receive_buffer`: a small one keeps what the client does not read with the
// server.
int open_socket(std::uint16_t port, bool nonblocking, const std::string& from = "", int receive_buffer = 0);

// Many held connections: each opened with `first` sent, `every` sent on each
// tick; one the server ends is opened again (at most once a second each).
class Crowd {
 public:
  // `slow_read`: read only this many bytes, and only on a tick (0: all there
  // is, always).
  Crowd(std::uint16_t port, std::size_t n, std::string first, std::string every = "", std::size_t slow_read = 0);
  ~Crowd();
  // Connection i sends from from[i % size].
  void send_from(std::vector<std::string> from) { from_ = std::move(from); }
  void small_receive_buffer() { receive_buffer_ = 4096; }
  // Reads nothing at all, only sees whether the server ended the connection.
  void read_nothing() { read_nothing_ = true; }
  // Opens what is not open, and drops what the server has ended; `tick`:
  // sends `every` on each open one.
  void tend(bool tick);
  std::string summary() const;
  // The first bytes of the answers read, for the eye.
  std::map<std::string, int> statuses() const;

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
  bool read_nothing_ = false;
};

// Tends the crowd until stopped, with a tick every `period`.
void hold(Crowd& crowd, const std::atomic<bool>& stop, std::chrono::seconds period);
// Holds crowds on threads of their own until stopped.
std::string hold_all(std::vector<std::unique_ptr<Crowd>>& crowds, const std::atomic<bool>& stop,
                     std::chrono::seconds period);

std::string tally(const std::map<std::string, int>& statuses);

// `n` loopback source addresses, 127.0.0.2 on, all in 127.0.0.0/24 (up to 250).
std::vector<std::string> addresses(int n);
// `n` loopback source addresses of their own, 200 to a /24, none in 127.0.0.0/24.
std::vector<std::string> many_addresses(int n);
// A loopback source address in a /24 of its own for each of `n` networks.
std::vector<std::string> networks(int n);

std::string sync_request(const std::string& token);
// `n` records of about `bytes` for the token's user, ids "big-0" on;
// answers the bytes of its first pull page.
std::size_t fill_records(const class Program& program, const std::string& token, int n, std::size_t bytes = 60'000);
// A record of the rules kind as the program sends it, with `bytes` of note.
json rule_record(const std::string& id, std::size_t bytes);

// What an attack sets up besides its clients: another client's probe (a
// request sent alone, or an exchange of its own), and when it is ready.
struct Extra {
  std::string request;
  std::function<double()> measure;
  std::string name = "another user's POST /v1/events";
  std::atomic<bool> ready{true};
};

// Another user's probe: its pull of `records` records of 60 KB.
void probe_other_pull(const Program& program, Extra& extra, int records);
// Another user's probe: a small POST /v1/events.
void probe_other_events(const Program& program, Extra& extra);

using Attack = std::function<std::string(Program&, const std::string& token, const std::atomic<bool>& stop, Extra&)>;

// An attack of the table: its name, its clients, the program's options, and
// whether it sets itself up (and says when it is ready).
struct Run {
  std::string name;
  Attack attack;
  std::vector<std::string> program_args = {};
  bool sets_up = false;
};

// What one attack came to, for the closing table.
struct Outcome {
  std::string name;
  long peak_mib = 0;
  bool other_refused = false;
  double p99_ms = -1;
  double load = 0;
};

// One attack on a fresh program for `seconds` (once it has set itself up),
// GET /v1/me of a user who is no attacker probed meanwhile (and the extra
// probe when given); prints its figures.
Outcome attack_run(const std::string& program_path, const Run& run, int seconds);

// The attacks, by family.
std::vector<Run> slow_client_attacks();
std::vector<Run> several_client_attacks();
std::vector<Run> sign_in_attacks();
std::vector<Run> connection_attacks();
std::vector<Run> write_answer_attacks();
// The first attacks, each with figures of its own: hostile bodies, and slow
// uploads without and with a token.
void classic_runs(const std::string& program_path, int clients, int rounds, int uploads);

}  // namespace tandrel::bench::hostile
