// The backend under load on loopback: sign-in round trips per second (start
// plus the auto-approved status poll that hands out a session) and the latency
// of GET /v1/me with 50 clients at once, each on its own keep-alive connection.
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

#include "bench_util.hpp"
#include "support/local_backend.hpp"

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
  explicit Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }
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
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Answers the session token, or an empty text on failure.
std::string sign_in(Client& c) {
  auto started = c.call(http::verb::post, "/v1/auth/start", "{}");
  if (started.result_int() != 200) return {};
  json a = json::parse(started.body());
  json ask = {{"id", a["id"]}, {"proof", a["proof"]}};
  auto done = c.call(http::verb::post, "/v1/auth/status", ask.dump());
  if (done.result_int() != 200) return {};
  return json::parse(done.body())["token"];
}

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
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::printf("  (%ld sign-ins failed)\n", failed.load());
  return done / secs;
}

}  // namespace

int main() {
  tandrel::testing::LocalBackend::Options options;
  options.auto_approve = "bench-user";
  options.threads = 4;
  options.max_open_attempts = 1'000'000;
  tandrel::testing::LocalBackend backend(options);
  const auto port = backend.port();
  std::printf("tandrel-backend in-process on %s, 4 server threads, SQLite WAL\n", backend.base_url().c_str());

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
    Client c(port);
    for (int i = 0; i < kClients; ++i) tokens.push_back(sign_in(c));
  }
  std::atomic<long> bad{0};
  std::vector<double> p50s, p99s, maxes, rates;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<double>> took(kClients);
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
          auto res = c.call(http::verb::get, "/v1/me", "", tokens[i]);
          took[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          if (res.result_int() != 200) ++bad;
        }
      });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
    p50s.push_back(pct(0.50));
    p99s.push_back(pct(0.99));
    maxes.push_back(all.back());
    rates.push_back(static_cast<double>(all.size()) / secs);
    std::printf("  round %d: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %.0f per second\n", round + 1, p50s.back(),
                p99s.back(), maxes.back(), rates.back());
  }
  using tandrel::bench::median;
  std::printf("GET /v1/me, %d concurrent clients x %d requests, median of %d rounds: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %.0f per second%s\n",
              kClients, kRequestsEach, kRounds, median(p50s), median(p99s), median(maxes), median(rates),
              bad ? " (some failed)" : "");
  return bad ? 1 : 0;
}
