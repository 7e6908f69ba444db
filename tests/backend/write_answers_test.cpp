// Writes whose answers their clients leave unread, connections hung up in
// the middle of an answer, a pipelined flood of refused requests and a slow
// but steady reader: each holds only what the rule gives it, a change made
// is never answered as failed, and another user is served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <optional>
#include <thread>

#include "hostile_fixture.hpp"

namespace tandrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A synced record of about `note` bytes, written as new (or over version `expected`).
std::string put_record(const std::string& token, const std::string& id, std::size_t note, int expected = 0) {
  const std::string body =
      json{{"data", {{"id", id}, {"accountId", "live-1"}, {"name", "规则"}, {"note", std::string(note, 'y')}}},
           {"expectedVersion", expected}}
          .dump();
  return with_token("PUT", "/v1/accounts/live-1/rules/" + id, token,
                    "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

// A plain loopback socket: from a given loopback address, with a small
// receive buffer, or sending without waiting (as many bytes as the kernel
// takes now).
class Socket {
 public:
  struct Options {
    const char* from = nullptr;
    int receive_buffer = 0;
    bool wait = true;
    // Segments of a real link rather than loopback's 64 KiB, whose window
    // opens again only once a whole such segment was read.
    int segment = 0;
  };
  Socket(std::uint16_t port, Options o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (o.receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof o.receive_buffer);
    if (o.segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &o.segment, sizeof o.segment);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = true;
    if (o.from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, o.from, &source.sin_addr);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ok_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!o.wait) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Socket() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Sends until done, or (not waiting) until the kernel takes no more.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  ssize_t recv(char* into, std::size_t n) { return ::recv(fd_, into, n, 0); }
  // Waits for the server to end the connection; what it sent until then
  // (the kernel may drop the last of it on a reset), or none when it did not.
  std::optional<std::string> rest_until_closed() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
      if (n < 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Accounts that each pipeline two writes on several connections, answers of
// about 66 KB, and read only the first head: past what the budget holds
// their answers give way (or a write is refused before it runs), another
// user's pull is answered whole, and no write answered 503 was stored.
TEST_F(Hostile, UnreadAnswersToWritesOfManyAccountsLeaveAnotherUserServed) {
  backend::ServerOptions o;
  o.send_timeout = std::chrono::minutes(10);
  o.answer_budget = 1'500'000;
  o.user_answer_share = 400'000;
  start(o);
  constexpr int kAccounts = 6, kConnections = 6;
  struct Writer {
    std::string user, first_id;
    std::unique_ptr<StalledReader> socket;
  };
  std::vector<Writer> writers;
  for (int a = 0; a < kAccounts; ++a) {
    const std::string user = "writer-" + std::to_string(a);
    const std::string token = session(user);
    for (int c = 0; c < kConnections; ++c) {
      const std::string id = "c" + std::to_string(c);
      Writer w{user, id + "-1", std::make_unique<StalledReader>(port())};
      ASSERT_TRUE(w.socket->send(put_record(token, id + "-1", 65'000) + put_record(token, id + "-2", 65'000)));
      writers.push_back(std::move(w));
    }
  }
  std::map<std::string, int> first_status;
  for (auto& w : writers) first_status[w.user + "/" + w.first_id] = w.socket->status();
  ASSERT_TRUE(eventually([&] { return stats().private_answer_bytes > 1'200'000; }));
  const std::string other = session("other");
  store_records("other", 10, 2'000);
  RawConnection pull(port());
  pull.send(with_token("GET", "/v1/sync?after=0&limit=1000", other));
  ASSERT_EQ(pull.status(), 200);
  EXPECT_EQ(json::parse(pull.body())["records"].size(), 10u);
  EXPECT_EQ(fresh_me(other), 200);
  // Every first write was answered, 201 when stored and 503 only when not.
  auto& ctx = backend_->context();
  int refused = 0;
  for (const auto& [key, status] : first_status) {
    const std::string user = key.substr(0, key.find('/'));
    const std::string id = key.substr(key.find('/') + 1);
    auto page = ctx.sync().changes(user, 0, 1000, std::size_t{64} << 20);
    ASSERT_TRUE(page) << page.error();
    bool stored = false;
    for (const auto& r : page->records) stored = stored || r.key.id == id;
    ASSERT_TRUE(status == 201 || status == 503) << key << " " << status;
    EXPECT_EQ(stored, status == 201) << key;
    refused += status == 503;
  }
  if (refused > 0) EXPECT_TRUE(logged({"cut refused", "(the write was not run)"}));
}

// A refused event is named only by a short id: an event whose id is a
// megabyte buys no larger answer than a well-formed batch.
TEST_F(Hostile, ARefusedEventsAnswerDoesNotEchoItsId) {
  start();
  const std::string token = session("sender");
  json bad = usage_event("bad-1");
  bad["outcome"] = "maybe";
  json huge = usage_event(std::string(1'000'000, 'h'));
  const std::string body = json{{"events", {huge, usage_event("good-1"), bad}}}.dump();
  RawConnection post(port());
  post.send(with_token("POST", "/v1/events", token, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  ASSERT_EQ(post.status(), 200);
  const std::string answer = post.body();
  EXPECT_LT(answer.size(), 200u);
  EXPECT_EQ(json::parse(answer), (json{{"accepted", {"good-1"}}, {"refused", {"bad-1"}}}));
}

// At a small cap, one account fills every place with writes whose answers
// it leaves unread: once made, those writes give way, and another user's
// fresh request is served.
TEST_F(Hostile, WritesWithUnreadAnswersGiveWayAtTheCap) {
  backend::ServerOptions o;
  o.max_connections = 12;
  o.send_timeout = std::chrono::minutes(10);
  start(o);
  const std::string token = session("writer");
  std::vector<std::unique_ptr<StalledReader>> writes;
  for (int c = 0; c < 12; ++c) {
    const std::string id = "w" + std::to_string(c);
    writes.push_back(std::make_unique<StalledReader>(port()));
    ASSERT_TRUE(writes.back()->send(put_record(token, id + "-1", 65'000) + put_record(token, id + "-2", 65'000)));
  }
  for (auto& w : writes) ASSERT_EQ(w->status(), 201);
  ASSERT_TRUE(eventually([&] {
    const auto s = stats();
    return s.open_connections == 12 && s.largest_user_places == 12 && s.heads_arriving == 0 && s.bodies_arriving == 0;
  }));
  const std::string other = session("other");
  EXPECT_EQ(fresh_me(other), 200);
  EXPECT_TRUE(logged({"cut for-room", "held the most places"}));
}

// Clients that close their connections as soon as an answer's head came:
// the answers' bytes and the places are let go long before the send
// deadline, and another user's pull is answered.
TEST_F(Hostile, AnswersHungUpAtOnceAreLetGo) {
  backend::ServerOptions o;
  o.send_timeout = std::chrono::minutes(10);
  o.answer_timeout = std::chrono::minutes(20);
  o.answer_budget = 3'000'000;
  start(o);
  std::vector<std::string> tokens;
  for (int a = 0; a < 5; ++a) {
    const std::string user = "quitter-" + std::to_string(a);
    tokens.push_back(session(user));
    store_records(user, 4, 50'000);
  }
  for (int round = 0; round < 3; ++round)
    for (const auto& token : tokens) {
      StalledReader reader(port());
      ASSERT_TRUE(reader.send(with_token("GET", "/v1/sync?after=0&limit=1000", token)));
      ASSERT_EQ(reader.status(), 200);
      // Closed with the answer unread: the peer resets the connection.
    }
  // A reset leaves the kernel's unsent count as it was; well within the
  // send deadline, nothing is held for these connections.
  EXPECT_TRUE(eventually([&] {
    const auto s = stats();
    return s.private_answer_bytes == 0 && s.answers_in_flight == 0 && s.open_connections == 0;
  }));
  EXPECT_EQ(stats().cut_slow, 0u);
  const std::string other = session("other");
  store_records("other", 6, 50'000);
  RawConnection pull(port());
  pull.send(with_token("GET", "/v1/sync?after=0&limit=1000", other));
  EXPECT_EQ(pull.status(), 200);
  EXPECT_EQ(json::parse(pull.body())["records"].size(), 6u);
}

// One address on more connections than the cap, each pipelining bodiless
// writes refused from the head and reading none of the answers: another
// user is served, and each connection ends after a few refusals in a row
// instead of costing the server one judge and one answer per request.
TEST_F(Hostile, OneAddressPipeliningRefusedRequestsGivesWayToANewcomer) {
  backend::ServerOptions o;
  o.max_connections = 24;
  o.send_timeout = std::chrono::minutes(10);
  start(o);
  std::string flood;
  for (int i = 0; i < 20'000; ++i) flood += "POST /v1/events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int c = 0; c < 40; ++c) {
    sockets.push_back(std::make_unique<Socket>(port(), Socket::Options{"127.0.0.2", 4096, false}));
    ASSERT_TRUE(sockets.back()->ok());
    sockets.back()->send(flood);
  }
  const std::string other = session("other");
  EXPECT_EQ(fresh_me(other), 200);
  EXPECT_EQ(fresh_events(other), 200);
  EXPECT_EQ(stats().refused_at_cap, 0u);
  for (auto& s : sockets) {
    auto rest = s->rest_until_closed();
    ASSERT_TRUE(rest);
    std::size_t answers = 0;
    for (auto at = rest->find("HTTP/1.1 401"); at != std::string::npos; at = rest->find("HTTP/1.1 401", at + 1))
      ++answers;
    EXPECT_LE(answers, 4u);
  }
  EXPECT_TRUE(eventually([&] { return stats().open_connections == 0; }));
}

// A reader taking 16 KiB at a time at a steady pace (a third of the send
// deadline apart, as a slow mobile link would) is sent the whole of a 2 MiB
// pull: the send deadline counts from the last bytes it took, and the
// answer's deadline gives a larger answer its bytes' time.
TEST_F(Hostile, ASlowButSteadyReaderFinishesALargePull) {
  backend::ServerOptions o;
  // The defaults' ratios, at a thirtieth of their length.
  o.send_timeout = 1s;
  o.answer_timeout = 4s;
  o.min_answer_rate = 512 * 30;
  start(o);
  const std::string token = session("mobile");
  store_records("mobile", 41, 50'000);
  Socket c(port(), {.segment = 1400});
  ASSERT_TRUE(c.send(with_token("GET", "/v1/sync?after=0&limit=1000", token)));
  std::string got;
  std::size_t total = std::string::npos;
  char buf[16 * 1024];
  while (total == std::string::npos || got.size() < total) {
    std::size_t step = 0;
    while (step < sizeof buf && (total == std::string::npos || got.size() < total)) {
      const ssize_t n = c.recv(buf, sizeof buf - step);
      if (n <= 0) {
        for (const auto& line : log_lines()) ADD_FAILURE() << line;
      }
      ASSERT_GT(n, 0) << "cut after " << got.size() << " bytes";
      got.append(buf, static_cast<std::size_t>(n));
      step += static_cast<std::size_t>(n);
      if (total == std::string::npos) {
        const auto end = got.find("\r\n\r\n");
        const auto at = got.find("Content-Length: ");
        if (end != std::string::npos && at != std::string::npos && at < end)
          total = end + 4 + std::strtoul(got.c_str() + at + 16, nullptr, 10);
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0);
  const json page = json::parse(got.substr(got.find("\r\n\r\n") + 4));
  EXPECT_GE(page["records"].size(), 40u);
  EXPECT_GT(total, std::size_t{2'000'000});
  EXPECT_EQ(stats().cut_slow, 0u);
}

}  // namespace
}  // namespace tandrel::testing
