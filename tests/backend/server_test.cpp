// The backend's HTTP layer: keep-alive, refusals of bad input, logging, and
// the program's own start and stop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "backend_fixture.hpp"
#include "backend/server.hpp"
#include "platform/crypto.hpp"
#include "raw_http.hpp"
#include "support/backend_process.hpp"

extern char** environ;

namespace tandrel::testing {
namespace {

// Sends raw bytes on a fresh connection and reads until the server closes it
// or `expect_answers` whole answers have arrived.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, int expect_answers = 1) {
  RawConnection c(port);
  if (!c.connected()) return "connect failed";
  c.send(bytes);
  return c.read_answers(expect_answers);
}

using Server = BackendTest;

// Many keep-alive connections at once, each with its request loop, on the
// server's worker threads: every answer arrives whole and right.
TEST_F(Server, ManyKeepAliveClientsAtOnce) {
  const std::string token = token_of(sign_in());
  constexpr int kClients = 40, kEach = 60;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      std::string batch;
      for (int n = 0; n < kEach; ++n)
        batch += "GET /v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
      std::string got = raw_exchange(server_.port(), batch, kEach);
      for (std::size_t p = got.find("HTTP/1.1 200"); p != std::string::npos; p = got.find("HTTP/1.1 200", p + 1))
        ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kEach);
}

TEST_F(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string req = "GET /v1/me HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string got = raw_exchange(server_.port(), req + req + req, 3);
  int n = 0;
  for (std::size_t p = got.find("HTTP/1.1 401"); p != std::string::npos; p = got.find("HTTP/1.1 401", p + 1)) ++n;
  EXPECT_EQ(n, 3) << got;
}

TEST_F(Server, UnknownRoutesAndMethods) {
  EXPECT_EQ(client_.get("/v1/nothing").status, 404);
  EXPECT_EQ(client_.get("/").status, 404);
  EXPECT_EQ(client_.get("/v1/auth/start").status, 405);
  EXPECT_EQ(client_.call("DELETE", "/v1/me").status, 405);
}

TEST_F(Server, MalformedRequestsGet400AndTheServerCarriesOn) {
  const std::string cases[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "GET /v1/me HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("GET /v1/\0me HTTP/1.1\r\n\r\n", 25),
  };
  for (const auto& c : cases) {
    std::string got = raw_exchange(server_.port(), c);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  }
  EXPECT_EQ(client_.post("/v1/auth/start", json::object()).status, 200);
}

TEST_F(Server, JsonBodiesOfTheWrongShapeAre400) {
  for (std::string body : std::vector<std::string>{"", "[]", "\"x\"", "{", "{\"id\":1,\"proof\":2}", "nul", std::string(200000, '[')}) {
    auto r = client_.call("POST", "/v1/auth/status", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 20);
    EXPECT_EQ(r.body, R"({"error":"invalid"})");
  }
  EXPECT_EQ(client_.call("POST", "/v1/auth/start", "[]").status, 400);
  EXPECT_EQ(client_.call("POST", "/v1/auth/start", "{} trailing").status, 400);
}

TEST_F(Server, LogsOneLinePerRequestWithoutQueryOrBody) {
  json a = start_attempt();
  client_.get("/v1/auth/callback?state=" + a["id"].get<std::string>());
  auto lines = server_.wait_log_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  // Each connection logs when its answer is out, so the two may come in either order.
  std::sort(lines.begin(), lines.end(), [](const std::string& x, const std::string& y) {
    return x.find(" POST ") != std::string::npos && y.find(" POST ") == std::string::npos;
  });
  EXPECT_NE(lines[0].find(" POST /v1/auth/start 200 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" GET /v1/auth/callback 200 "), std::string::npos) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find(a["id"].get<std::string>()), std::string::npos) << line;
}

// The program itself: listens where told, answers, and ends cleanly on SIGTERM.
TEST(BackendProgram, StartsAnswersAndStopsOnSigterm) {
  BackendProcess program;
  BackendClient client(program.base_url());
  EXPECT_EQ(client.post("/v1/auth/start", json::object()).status, 200);
  const int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Exit status of `tandrel-backend` with these arguments, its output dropped.
int run_backend(const std::vector<std::string>& args) {
  std::vector<std::string> all = {TANDREL_BACKEND};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, TANDREL_BACKEND, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BackendProgram, ApproveCommandWorksOnTheDataFolderOfARunningServer) {
  LocalBackend server;
  BackendClient client(server.base_url());
  const std::string data = server.data_dir();
  json a = client.post("/v1/auth/start", json::object()).json_body();
  EXPECT_EQ(run_backend({"approve", std::string(43, 'Z'), "owner-2", "--data", data}), 1);
  EXPECT_EQ(run_backend({"approve", a["id"], "owner-2", "--data", data}), 0);
  auto done = client.post("/v1/auth/status", {{"id", a["id"]}, {"proof", a["proof"]}});
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json_body()["user"]["id"], "owner-2");
}

// Attempt ids and user ids may begin with "-": after the subcommand they are
// its operands, and "--" ends the options outright.
TEST(BackendProgram, ApproveTakesOperandsThatBeginWithAHyphen) {
  LocalBackend server;
  BackendClient client(server.base_url());
  const std::string data = server.data_dir();
  struct Case {
    std::string id;
    std::vector<std::string> args;  // {} holds the place of the id
    std::string user;
  } cases[] = {
      {"-" + std::string(42, 'a'), {"approve", "{}", "owner-3", "--data", data}, "owner-3"},
      {"--" + std::string(41, 'b'), {"--data", data, "approve", "--", "{}", "-owner"}, "-owner"},
      {"-" + std::string(42, 'c'), {"approve", "--data", data, "--", "{}", "--x"}, "--x"},
  };
  const std::string proof(43, 'p');
  for (auto& c : cases) {
    const auto now = server.backend().context().now();
    ASSERT_TRUE(server.backend().context().auth().add_attempt(
        backend::AttemptRow{c.id, crypto::sha256_hex(proof), now + 300'000, std::nullopt}, now));
    for (auto& arg : c.args)
      if (arg == "{}") arg = c.id;
    EXPECT_EQ(run_backend(c.args), 0) << c.id;
    auto done = client.post("/v1/auth/status", {{"id", c.id}, {"proof", proof}});
    ASSERT_EQ(done.status, 200) << c.id;
    EXPECT_EQ(done.json_body()["user"]["id"], c.user);
  }
  // An unknown option before the subcommand is still refused with the usage text.
  EXPECT_EQ(run_backend({"--bogus", "approve", std::string(43, 'Z'), "u", "--data", data}), 2);
}

TEST(ListenAddress, Parsing) {
  EXPECT_EQ(*backend::parse_listen("127.0.0.1:47800"), std::make_pair(std::string("127.0.0.1"), std::uint16_t(47800)));
  EXPECT_EQ(backend::parse_listen("[::1]:80")->first, "::1");
  for (const char* bad : {"127.0.0.1", ":80", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:8x", "localhost:80"})
    EXPECT_FALSE(backend::parse_listen(bad)) << bad;
}

}  // namespace
}  // namespace tandrel::testing
