// The backend program's resident memory before, during and after a run of
// hostile bodies (deep nesting, wide arrays, many members, many small
// objects, long texts; each close to the 1 MiB limit) sent by many keep-alive
// clients at once to the routes that take a body.
//   bench_backend_hostile_memory [clients] [rounds] [program]
// `program` measures another tandrel-backend build (default: this build's).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

namespace {

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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
      http::response<http::string_body> res;
      http::read(socket_, buffer_, res);
      last_body_ = res.body();
      return res.result_int();
    } catch (const std::exception&) {
      return 0;
    }
  }
  const std::string& last_body() const { return last_body_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string last_body_;
};

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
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

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string program =
      argc > 3 ? argv[3] : (std::filesystem::path(TANDREL_TEST_BINARY).parent_path() / "tandrel-backend").string();
  const std::string data = std::filesystem::temp_directory_path() / ("tandrel-hostile-" + std::to_string(getpid()));
  std::vector<std::string> args = {program, "--data", data, "--listen", "127.0.0.1:0", "--auto-approve", "bench-user"};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, cargs.data(), environ) != 0) die("cannot start " + program);
  ::close(out[1]);
  std::string first;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
  const auto colon = first.rfind(':');
  if (first.find("listening on") == std::string::npos || colon == std::string::npos) die("no listen line: " + first);
  const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1)));

  Client admin(port);
  if (admin.call(http::verb::post, "/v1/auth/start", "{}") != 200) die("start");
  json attempt = json::parse(admin.last_body());
  if (admin.call(http::verb::post, "/v1/auth/status", json{{"id", attempt["id"]}, {"proof", attempt["proof"]}}.dump()) != 200)
    die("status");
  const std::string token = json::parse(admin.last_body())["token"];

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
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(data);
  return 0;
}
