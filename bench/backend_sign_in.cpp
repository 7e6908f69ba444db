// The backend under load on loopback: sign-in round trips per second (start
// plus the auto-approved status poll that hands out a session) and the latency
// of GET /v1/me with 50 clients at once, each on its own keep-alive connection,
// and what a start costs the one database writer, in commits. And on the
// store alone: the time to open an attempt in a table of 10,000 from 1,000
// networks, with room and full (each opening then drops one).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/auth_store.hpp"
#include "backend/database.hpp"
#include "bench_util.hpp"
#include "support/local_backend.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tandrel::json;

namespace {

// One keep-alive connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), socket_(ioc_) { connect(); }
  // Blocking, one request at a time, so a Client belongs to a single thread. A body handed in with
  // GET is left out, an empty token sends no Authorization header, and a transport error is thrown
  // by Beast.
  http::response<http::string_body> call(http::verb verb, const char* target, const std::string& body,
                                         const std::string& token = "") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (verb != http::verb::get) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.keep_alive(true);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    // The read may take in more bytes than one answer holds; buffer_ is a member so that they are
    // kept for the next call.
    http::read(socket_, buffer_, res);
    // A connection past its requests or its age is ended by the server.
    if (!res.keep_alive()) connect();
    return res;
  }

 private:
  // Serves both the first connection and later ones. Closing a socket that is not open does no
  // harm, and bytes left from the old connection must go, or they would be parsed as the start of
  // the next answer.
  void connect() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buffer_.clear();
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // Without this, Nagle's algorithm could hold back small segments and add waiting to the
    // measured latencies.
    socket_.set_option(tcp::no_delay(true));
  }

  std::uint16_t port_;
  // Declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Answers the session token, or an empty text on failure.
std::string sign_in(Client& c) {
  // The start answers an id and a proof, and the status call must give both back. It polls once,
  // relying on the approval being there already.
  auto started = c.call(http::verb::post, "/v1/auth/start", "{}");
  if (started.result_int() != 200) return {};
  json a = json::parse(started.body());
  json ask = {{"id", a["id"]}, {"proof", a["proof"]}};
  auto done = c.call(http::verb::post, "/v1/auth/status", ask.dump());
  if (done.result_int() != 200) return {};
  return json::parse(done.body())["token"];
}

// Each client begins its next sign-in when the last one ends, so the load follows the server's
// pace. Failures are counted apart and stay out of the rate.
double sign_ins_per_second(std::uint16_t port, int clients, std::chrono::milliseconds span) {
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto until = Clock::now() + span;
  const auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client c(port);
      while (Clock::now() < until) {
        if (sign_in(c).empty()) ++failed; else ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  // A sign-in begun just before the deadline ends after it, so the divisor is the time really
  // spent, not span.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::printf("  (%ld sign-ins failed)\n", failed.load());
  return done / secs;
}

// Counts the calling thread alone; work done on other threads does not show. 2 s and 500,000 ns
// give 2,000,500 us.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct OpeningCost {
  double wall_us, cpu_us;
};

// What one opening of an attempt takes on the store, the table holding
// `held` attempts from 1,000 networks (one sender each) and at most `total`.
// The processor time is the steadier figure on a busy machine.
OpeningCost open_attempt_cost(int held, std::int64_t total) {
  namespace backend = tandrel::backend;
  // Declared before the database, so the directory is removed only after the store and the
  // database are gone.
  tandrel::testing::TempDir dir;
  auto db = backend::Database::open(dir / "backend");
  if (!db) tandrel::bench::die(db.error());
  auto store = backend::sqlite_auth_store(**db);
  // A fixed time instead of the real clock. Each opening moves it on by one, at most 14,999 in
  // all, far less than the 3,600,000 added in the row.
  const std::int64_t now = 1'800'000'000'000;
  auto open = [&](int i) {
    // Peers repeat every 1,000 openings: i = 1300 leaves 300, which gives 127.2.44.1.
    const std::string peer = "127." + std::to_string(1 + i % 1000 / 256) + "." + std::to_string(i % 1000 % 256) + ".1";
    backend::AttemptRow row{"attempt-" + std::to_string(i), "proof-hash", now + 3'600'000, std::nullopt};
    auto opened = store->open_attempt(row, backend::attempt_sender(peer), now + i, {32, total});
    if (!opened || !*opened) tandrel::bench::die("open_attempt failed");
  };
  for (int i = 0; i < held; ++i) open(i);
  constexpr int kOpens = 5000;
  const auto t0 = Clock::now();
  const double cpu0 = thread_cpu_us();
  // Numbering goes on from held, so attempt ids stay unique; the filling above is not timed.
  for (int i = held; i < held + kOpens; ++i) open(i);
  return {std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kOpens,
          (thread_cpu_us() - cpu0) / kOpens};
}

}  // namespace

int main() {
  // 10,000 held plus 5,000 timed openings stay far below 1,000,000, while a total of 10,000 is
  // already reached when timing begins.
  for (auto [what, total] : {std::pair{"with room", 1'000'000}, std::pair{"full, each opening drops one", 10'000}}) {
    const auto cost = open_attempt_cost(10'000, total);
    std::printf("opening a sign-in attempt on the store, 10,000 open from 1,000 networks, %s: %.0f us (%.0f us of "
                "processor time)\n",
                what, cost.wall_us, cost.cpu_us);
  }
  tandrel::testing::LocalBackend::Options options;
  options.auto_approve = "bench-user";
  options.threads = 4;
  options.max_open_attempts = 1'000'000;
  tandrel::testing::LocalBackend backend(options);
  const auto port = backend.port();
  std::printf("tandrel-backend in-process on %s, 4 server threads, SQLite WAL\n", backend.base_url().c_str());

  {
    // What one start costs the single writer.
    auto& db = backend.backend().context().db();
    Client c(port);
    constexpr int kStarts = 200;
    // The counter covers the whole database, so nothing else may use the backend until it is read
    // again. 200 more commits for the 200 starts would print 1.00.
    const auto before = db.commits();
    for (int i = 0; i < kStarts; ++i)
      if (c.call(http::verb::post, "/v1/auth/start", "{}").result_int() != 200) tandrel::bench::die("start");
    std::printf("commits of the database writer per sign-in start: %.2f\n",
                static_cast<double>(db.commits() - before) / kStarts);
  }

  for (int clients : {1, 8}) {
    const double rate = sign_ins_per_second(port, clients, std::chrono::milliseconds(3000));
    std::printf("sign-in round trips (start + status), %d client%s: %.0f per second\n", clients,
                clients == 1 ? "" : "s", rate);
  }

  constexpr int kClients = 50;
  constexpr int kRequestsEach = 400;
  constexpr int kRounds = 3;
  std::vector<std::string> tokens;
  {
    // Signing in beforehand keeps it out of the GET timings. A failed sign-in leaves an empty
    // token, so its requests go out without authorization and any answer but 200 adds to bad.
    Client c(port);
    for (int i = 0; i < kClients; ++i) tokens.push_back(sign_in(c));
  }
  std::atomic<long> bad{0};
  std::vector<double> p50s, p99s, maxes, rates;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<double>> took(kClients);
    // Start gate: each thread connects, reports itself ready and spins until go, so connecting is
    // not timed and all begin together.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        Client c(port);
        ++ready;
        while (!go.load()) std::this_thread::yield();
        took[i].reserve(kRequestsEach);
        for (int n = 0; n < kRequestsEach; ++n) {
          const auto s = Clock::now();
          // If the server ends the connection with this answer, call reconnects before returning,
          // and that time is part of the sample. Each thread writes only its own took[i], so no
          // lock is needed.
          auto res = c.call(http::verb::get, "/v1/me", "", tokens[i]);
          took[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          if (res.result_int() != 200) ++bad;
        }
      });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    // Taken before go is set, so no request can precede it.
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Needs sorted, non-empty samples and rounds the index down: with 20,000 samples p99 is index
    // 19,799.
    auto pct = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
    p50s.push_back(pct(0.50));
    p99s.push_back(pct(0.99));
    maxes.push_back(all.back());
    rates.push_back(static_cast<double>(all.size()) / secs);
    std::printf("  round %d: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %.0f per second\n", round + 1, p50s.back(),
                p99s.back(), maxes.back(), rates.back());
  }
  using tandrel::bench::median;
  // Each figure's median is taken on its own, so the printed values may come from different
  // rounds.
  std::printf("GET /v1/me, %d concurrent clients x %d requests, median of %d rounds: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %.0f per second%s\n",
              kClients, kRequestsEach, kRounds, median(p50s), median(p99s), median(maxes), median(rates),
              bad ? " (some failed)" : "");
  // Only failed GETs set the exit status; failed sign-ins in the rate runs are just printed.
  return bad ? 1 : 0;
}
