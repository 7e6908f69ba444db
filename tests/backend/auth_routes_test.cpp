// Sign-in routes of the backend over real HTTP on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include "backend/backend.hpp"
#include "backend_fixture.hpp"
#include "backend/database.hpp"
#include "backend/auth_store.hpp"
#include "platform/crypto.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {
namespace {

const std::regex kTokenChars("[A-Za-z0-9_-]{43}");

using AuthRoutes = BackendTest;

TEST_F(AuthRoutes, StartOpensAnAttemptOnTheTenantHost) {
  const auto before = now_ms();
  json a = start_attempt();
  const std::string id = a["id"], proof = a["proof"];
  EXPECT_TRUE(std::regex_match(id, kTokenChars)) << id;
  EXPECT_TRUE(std::regex_match(proof, kTokenChars)) << proof;
  EXPECT_NE(id, proof);
  EXPECT_EQ(a["authorizationUrl"], "https://" + Settings{}.tenant_host + "/oidc/auth?state=" + id);
  const auto expires = a["expiresAt"].get<std::int64_t>();
  EXPECT_GE(expires, before + 300'000);
  EXPECT_LE(expires, now_ms() + 300'000);
  EXPECT_NE(start_attempt()["id"], id);
}

TEST_F(AuthRoutes, PendingUntilApprovedThenOneSessionAndTheAttemptIsConsumed) {
  json a = start_attempt();
  EXPECT_EQ(poll(a).status, 202);
  EXPECT_EQ(poll(a).status, 202);
  ASSERT_TRUE(server_.backend().approve(a["id"], "user-7"));
  const auto before = now_ms();
  auto done = poll(a);
  ASSERT_EQ(done.status, 200) << done.body;
  json body = done.json_body();
  const std::string token = body["token"];
  EXPECT_EQ(token.substr(0, 3), "pl_");
  EXPECT_TRUE(std::regex_match(token.substr(3), kTokenChars)) << token;
  EXPECT_EQ(body["user"]["id"], "user-7");
  EXPECT_EQ(body["user"]["onboardingCompleted"], false);
  const auto expires = body["session"]["expiresAt"].get<std::int64_t>();
  EXPECT_GE(expires, before + 30LL * 24 * 3600 * 1000);
  EXPECT_LE(expires, now_ms() + 30LL * 24 * 3600 * 1000);
  // Consumed: the same id and proof never yield a second session.
  EXPECT_EQ(poll(a).status, 401);
  EXPECT_EQ(client_.get("/v1/me", token).status, 200);
}

TEST_F(AuthRoutes, StatusRefusalsAnswer401WithoutSpendingTheAttempt) {
  json a = start_attempt();
  const std::string id = a["id"], proof = a["proof"];
  std::string first_off = proof, last_off = proof;
  first_off[0] = first_off[0] == 'A' ? 'B' : 'A';
  last_off.back() = last_off.back() == 'A' ? 'B' : 'A';
  const std::string other_id = std::string(43, 'Q');
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"unknown id", {{"id", other_id}, {"proof", proof}}},
      {"id of another form", {{"id", "short"}, {"proof", proof}}},
      {"proof off in its first character", {{"id", id}, {"proof", first_off}}},
      {"proof off in its last character", {{"id", id}, {"proof", last_off}}},
      {"proof cut short", {{"id", id}, {"proof", proof.substr(0, 42)}}},
      {"proof too long", {{"id", id}, {"proof", proof + "A"}}},
      {"empty proof", {{"id", id}, {"proof", ""}}},
  };
  ASSERT_TRUE(server_.backend().approve(id, "user-7"));
  for (const auto& c : cases) {
    auto r = client_.post("/v1/auth/status", c.body);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
  }
  // None of the refusals spent or changed the attempt.
  EXPECT_EQ(poll(a).status, 200);
}

TEST_F(AuthRoutes, AnExpiredAttemptAnswers401AndCannotBeApproved) {
  json a = start_attempt();
  server_.advance_ms(300'000);
  EXPECT_EQ(poll(a).status, 401);
  EXPECT_FALSE(server_.backend().approve(a["id"], "user-7"));
  auto page = client_.get("/v1/auth/callback?state=" + a["id"].get<std::string>());
  EXPECT_EQ(page.status, 400);
}

TEST_F(AuthRoutes, CallbackApprovesNothingAndNamesTheAttemptForTheOperator) {
  json a = start_attempt();
  const std::string id = a["id"];
  // Whatever user the caller names, the return path approves no one.
  for (std::string q : {"", "&user=shop.owner", "&user=operator-1&uid=x"}) {
    auto page = client_.get("/v1/auth/callback?state=" + id + q);
    EXPECT_EQ(page.status, 200) << q;
    EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find(id), std::string::npos) << q;
    EXPECT_NE(page.body.find("运营者确认"), std::string::npos) << q;
    EXPECT_EQ(page.body.find("登录成功"), std::string::npos) << q;
    EXPECT_EQ(poll(a).status, 202) << q;
  }
  // The operator's approval is what signs the attempt in.
  ASSERT_TRUE(server_.backend().approve(id, "user-7"));
  auto page = client_.get("/v1/auth/callback?state=" + id + "&user=shop.owner");
  EXPECT_NE(page.body.find("登录成功"), std::string::npos);
  auto done = poll(a);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json_body()["user"]["id"], "user-7");

  // Unknown, malformed and missing states, and markup in the query, get the fixed refusal page.
  for (std::string q : {"?state=" + std::string(43, 'Z'), std::string("?state=%3Cscript%3E"), std::string("")}) {
    auto bad = client_.get("/v1/auth/callback" + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.body.find("script"), std::string::npos) << q;
  }
}

TEST_F(AuthRoutes, OperatorApprovalRefusesUnknownAttemptsAndBadUserIds) {
  json a = start_attempt();
  EXPECT_FALSE(server_.backend().approve(std::string(43, 'Z'), "user-7"));
  EXPECT_FALSE(server_.backend().approve(a["id"], ""));
  EXPECT_FALSE(server_.backend().approve(a["id"], "bad user"));
  EXPECT_FALSE(server_.backend().approve(a["id"], std::string(65, 'u')));
  EXPECT_EQ(poll(a).status, 202);
}

TEST_F(AuthRoutes, ConcurrentPollsOfOneApprovedAttemptYieldOneSession) {
  json a = start_attempt();
  ASSERT_TRUE(server_.backend().approve(a["id"], "user-7"));
  std::vector<std::future<long>> polls;
  for (int i = 0; i < 12; ++i)
    polls.push_back(std::async(std::launch::async, [&] { return poll(a).status; }));
  int ok = 0, refused = 0;
  for (auto& p : polls) {
    long s = p.get();
    ok += s == 200;
    refused += s == 401;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 11);
}

TEST_F(AuthRoutes, LogoutRevokesTheTokenOnly) {
  const std::string t1 = token_of(sign_in("user-7"));
  const std::string t2 = token_of(sign_in("user-7"));
  EXPECT_EQ(client_.call("POST", "/v1/auth/logout", std::nullopt, t1).status, 200);
  EXPECT_EQ(client_.get("/v1/me", t1).status, 401);
  EXPECT_EQ(client_.call("POST", "/v1/auth/logout", std::nullopt, t1).status, 401);
  EXPECT_EQ(client_.get("/v1/me", t2).status, 200);
}

TEST_F(AuthRoutes, TokensAndProofsAreStoredOnlyAsDigests) {
  json a = start_attempt();
  const std::string proof = a["proof"];
  ASSERT_TRUE(server_.backend().approve(a["id"], "user-7"));
  auto done = poll(a);
  ASSERT_EQ(done.status, 200);
  const std::string token = done.json_body()["token"];
  // Every byte the database wrote, main file and write-ahead log alike.
  std::string bytes;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::ifstream f(server_.db_path() + suffix, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find(token.substr(3)), std::string::npos);
  EXPECT_NE(bytes.find(crypto::sha256_hex(token)), std::string::npos);
  // The start and the status request: two lines, neither holding a secret.
  auto lines = server_.wait_log_lines(2);
  EXPECT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token.substr(3)), std::string::npos) << line;
    EXPECT_EQ(line.find(proof), std::string::npos) << line;
  }
}

class AutoApprove : public BackendTest {
 protected:
  AutoApprove() : BackendTest(LocalBackend::Options{.auto_approve = "local-user"}) {}
};

TEST_F(AutoApprove, FirstPollSignsInAsTheConfiguredUser) {
  json a = start_attempt();
  auto done = poll(a);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body()["user"]["id"], "local-user");
  EXPECT_EQ(poll(a).status, 401);
  // A user exists once; the second sign-in finds the same record.
  auto second = sign_in("local-user");
  EXPECT_EQ(second["user"]["createdAt"], done.json_body()["user"]["createdAt"]);
}

TEST_F(AutoApprove, TheCallbackApprovesOnlyAsTheConfiguredUser) {
  json a = start_attempt();
  auto page = client_.get("/v1/auth/callback?state=" + a["id"].get<std::string>() + "&user=operator-1");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("登录成功"), std::string::npos);
  auto done = poll(a);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json_body()["user"]["id"], "local-user");
}

// POST /v1/auth/start from `source`: any 127.0.0.0/8 address reaches the
// loopback server on Linux, so a test can be many senders.
Answer start_from(std::uint16_t port, const std::string& source) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "POST /v1/auth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    if (got.compare(0, 9, "HTTP/1.1 ") == 0 && end != std::string::npos) {
      answer.status = std::atol(got.substr(9, 3).c_str());
      answer.body = got.substr(end + 4);
    }
  }
  ::close(fd);
  return answer;
}

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }
// A source address in a /24 of its own for each n up to 64,000, none of them 127.0.0.0/24.
std::string network_address(int n) {
  return "127." + std::to_string(1 + n / 256) + "." + std::to_string(n % 256) + ".1";
}

// Open attempts one sender holds, as the backend's table of limits says.
constexpr int kPerSender = 32;

// Starts waiting for the database writer hold none of the threads a read
// needs: another user's GET /v1/me, and the sign-in window's return page, are
// answered while the writer is held and more starts than the server has
// threads wait for it. Each start, once let through, costs the writer one
// commit.
TEST_F(AuthRoutes, StartsWaitingForTheWriterLeaveReadsTheirThreads) {
  const std::string token = token_of(sign_in());
  const std::string waiting = start_attempt()["id"];
  auto& db = server_.backend().context().db();
  const auto commits_before = db.commits();
  std::promise<void> release, holding;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> let_go{false};
  std::thread writer([&] {
    db.with([&](Db&) {
      holding.set_value();
      // Bounded: a server whose reads wait for the writer fails the test
      // below instead of hanging it.
      released.wait_for(std::chrono::seconds(20));
      let_go = true;
      return 0;
    });
  });
  holding.get_future().wait();
  constexpr int kStarts = 24;
  std::vector<std::future<long>> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.push_back(std::async(std::launch::async, [this, i] {
      return start_from(server_.port(), "127.0.1." + std::to_string(10 + i)).status;
    }));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (db.writer_waiting() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(db.writer_waiting(), 0u) << "no start reached the writer";
  // Time for the rest to arrive; a server that made them hold its threads
  // would keep the read below waiting until the writer is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto me = client_.get("/v1/me", token);
  auto page = client_.get("/v1/auth/callback?state=" + waiting);
  const bool answered_while_held = !let_go;
  release.set_value();
  writer.join();
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(waiting), std::string::npos);
  EXPECT_TRUE(answered_while_held);
  std::map<long, int> statuses;
  for (auto& f : starts) ++statuses[f.get()];
  EXPECT_EQ(statuses, (std::map<long, int>{{200, kStarts}}));
  EXPECT_EQ(db.commits() - commits_before, static_cast<std::uint64_t>(kStarts));
}

class AttemptFlood : public BackendTest {
 protected:
  explicit AttemptFlood(std::int64_t total = 10'000, std::int64_t ttl_ms = 300'000)
      : BackendTest(LocalBackend::Options{.attempt_ttl_ms = ttl_ms, .max_open_attempts = total}) {}

  json start(const std::string& from) {
    auto a = start_from(server_.port(), from);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body();
  }
  json start(int sender) { return start(loopback(sender)); }
  // `per_thread` starts from each of `from` at once; answers the statuses seen.
  std::map<long, int> flood(const std::vector<std::string>& from, int per_thread) {
    std::mutex mutex;
    std::map<long, int> statuses;
    std::vector<std::thread> threads;
    for (const std::string& address : from)
      threads.emplace_back([&, address] {
        for (int i = 0; i < per_thread; ++i) {
          const long status = start_from(server_.port(), address).status;
          std::lock_guard g(mutex);
          ++statuses[status];
        }
      });
    for (auto& t : threads) t.join();
    return statuses;
  }
  std::map<long, int> flood(const std::vector<int>& senders, int per_thread) {
    std::vector<std::string> from;
    for (int n : senders) from.push_back(loopback(n));
    return flood(from, per_thread);
  }
  // The one number `sql` reads from the backend's database.
  std::int64_t count(const std::string& sql) {
    return server_.backend().context().db().with([&](Db& db) -> std::int64_t {
      auto st = db.prepare(sql);
      if (!st) return -1;
      auto row = st->step();
      return row && *row ? st->column_int(0) : -1;
    });
  }
  std::int64_t open_attempts() { return count("SELECT COUNT(*) FROM sign_in_attempts"); }
  // The holdings a full table chooses by, as kept on every change, differ in
  // no row from the attempts counted afresh.
  void expect_holdings_counted_right() {
    const std::string fresh =
        "SELECT network,sender,COUNT(*),MIN(CASE WHEN approved_user IS NULL THEN created_at END) "
        "FROM sign_in_attempts GROUP BY network,sender";
    const std::string kept = "SELECT network,sender,held,oldest_open FROM sign_in_senders";
    EXPECT_EQ(count("SELECT COUNT(*) FROM (" + fresh + " EXCEPT " + kept + ")"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM (" + kept + " EXCEPT " + fresh + ")"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT network,COUNT(*),MIN(CASE WHEN approved_user IS NULL THEN "
                    "created_at END) FROM sign_in_attempts GROUP BY network EXCEPT "
                    "SELECT network,held,oldest_open FROM sign_in_networks)"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sign_in_networks"),
              count("SELECT COUNT(DISTINCT network) FROM sign_in_attempts"));
    EXPECT_EQ(count("SELECT held FROM sign_in_total"), open_attempts());
  }
  // Approves and polls `attempt` to its session token.
  void finish(const json& attempt, const std::string& user) {
    auto approved = server_.backend().approve(attempt["id"].get<std::string>(), user);
    ASSERT_TRUE(approved) << (approved ? "" : approved.error());
    auto done = poll(attempt);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(client_.get("/v1/me", done.json_body()["token"].get<std::string>()).status, 200);
  }
};

TEST_F(AttemptFlood, OneSendersStartsCrowdOutOnlyItsOwnOldest) {
  // A real user, before and during the flood, from its own address.
  json before = start(1);
  std::map<long, int> statuses;
  {
    auto flooding = std::async(std::launch::async, [&] { statuses = flood({2, 2, 2, 2}, 50); });
    json mid = start(1);
    finish(mid, "user-mid");
    flooding.get();
  }
  EXPECT_EQ(statuses, (std::map<long, int>{{200, 200}}));
  finish(before, "user-before");

  // The flooding sender kept only its newest attempts.
  std::vector<json> own;
  for (int i = 0; i < kPerSender + 3; ++i) own.push_back(start(2));
  for (std::size_t i = 0; i < own.size(); ++i)
    EXPECT_EQ(poll(own[i]).status, i < own.size() - kPerSender ? 401 : 202) << "attempt " << i;
  EXPECT_EQ(open_attempts(), kPerSender);
  // And after the flood anyone signs in, that sender too.
  finish(start(3), "user-after");
  finish(own.back(), "user-flood");
}

// The attempts an honest user opens live an hour here, so however long a
// busy machine takes over a flood, only the flood can end them.
class NetworkFlood : public AttemptFlood {
 protected:
  NetworkFlood() : AttemptFlood(10'000, 3'600'000) {}

  // `rounds` starts from each of `networks` networks, 16 threads sharing
  // them out; answers the statuses seen.
  std::map<long, int> starts_from_networks(int networks, int rounds) {
    constexpr int kThreads = 16;
    std::mutex mutex;
    std::map<long, int> statuses;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::map<long, int> seen;
        for (int round = 0; round < rounds; ++round)
          for (int n = t; n < networks; n += kThreads) ++seen[start_from(server_.port(), network_address(n)).status];
        std::lock_guard g(mutex);
        for (auto [status, times] : seen) statuses[status] += times;
      });
    for (auto& t : threads) t.join();
    return statuses;
  }
};

TEST_F(NetworkFlood, AnAttemptOutlivesThirtyTwoStartsEachFromAThousandNetworks) {
  constexpr int kNetworks = 1000;
  // The user's attempt, from 127.0.0.0/24, before the flood.
  json honest = start_attempt();
  auto flooding_starts = std::async(std::launch::async, [&] { return starts_from_networks(kNetworks, kPerSender); });
  // Meanwhile the program polls as the user scans: the attempt is waiting each time.
  std::atomic<bool> flooding{true};
  auto polls = std::async(std::launch::async, [&] {
    std::map<long, int> seen;
    while (flooding) {
      ++seen[poll(honest).status];
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return seen;
  });
  const auto statuses = flooding_starts.get();
  flooding = false;
  const auto polled = polls.get();
  EXPECT_EQ(statuses, (std::map<long, int>{{200, kNetworks * kPerSender}}));
  EXPECT_EQ(polled.size(), 1u);
  EXPECT_GT(polled.count(202), 0u);
  EXPECT_EQ(open_attempts(), 10'000);
  // The full table took only from the networks holding most: every one of
  // them still holds some of its attempts.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT network) FROM sign_in_attempts"), kNetworks + 1);
  EXPECT_EQ(poll(honest).status, 202);
  finish(honest, "user-honest");
  expect_holdings_counted_right();
}

// The full table's shape: one start from each of more networks than it
// holds, beside an attempt waiting for the operator.
TEST_F(NetworkFlood, OneStartEachFromTwelveThousandNetworksLeavesTheWaitingAttempt) {
  constexpr int kNetworks = 12'000;
  json honest = start_attempt();
  EXPECT_EQ(starts_from_networks(kNetworks, 1), (std::map<long, int>{{200, kNetworks}}));
  EXPECT_EQ(open_attempts(), 10'000);
  EXPECT_EQ(poll(honest).status, 202);
  finish(honest, "user-honest");
  expect_holdings_counted_right();
}

class FullAttemptTable : public AttemptFlood {
 protected:
  static constexpr int kTotal = 64;
  FullAttemptTable() : AttemptFlood(kTotal) {}
};

TEST_F(FullAttemptTable, ManyNetworksFillingItDropNoNewUsersAttempt) {
  std::vector<std::string> networks;
  for (int n = 0; n < 40; ++n) networks.push_back(network_address(n));
  // 320 starts at once: every one opened, the table never past its size.
  EXPECT_EQ(flood(networks, 8), (std::map<long, int>{{200, 320}}));
  EXPECT_EQ(open_attempts(), kTotal);

  // A new user meets a full table and still gets in, while five times the
  // table's size arrives beside it; their sign-in outlives the flood.
  json fresh;
  auto flooding = std::async(std::launch::async, [&] { return flood(networks, 8); });
  fresh = start(1);
  EXPECT_EQ(flooding.get(), (std::map<long, int>{{200, 320}}));
  EXPECT_EQ(open_attempts(), kTotal);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT network) FROM sign_in_attempts"), 41);
  EXPECT_EQ(poll(fresh).status, 202);
  finish(fresh, "user-fresh");
  finish(start(2), "user-after");
}

TEST_F(FullAttemptTable, ANetworksOwnFloodDropsItsOwnAttemptsFirst) {
  // Eight networks hold two attempts each...
  std::vector<json> others;
  for (int n = 0; n < 8; ++n)
    for (int i = 0; i < 2; ++i) others.push_back(start(network_address(n)));
  // ...when forty addresses of one other network send 160 starts at once.
  std::vector<std::string> flooders;
  for (int n = 1; n <= 40; ++n) flooders.push_back("127.200.0." + std::to_string(n));
  EXPECT_EQ(flood(flooders, 4), (std::map<long, int>{{200, 160}}));
  EXPECT_EQ(open_attempts(), kTotal);
  for (const json& a : others) EXPECT_EQ(poll(a).status, 202);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sign_in_attempts WHERE network='127.200.0.0/24'"), kTotal - 16);
}

class SmallAttemptTable : public AttemptFlood {
 protected:
  SmallAttemptTable() : AttemptFlood(3) {}
};

TEST_F(SmallAttemptTable, TheNewestOfEqualsGivesWayAndOnlyApprovedOnesFillIt) {
  json a = start(1), b = start(2), c = start(3);
  ASSERT_TRUE(server_.backend().approve(b["id"].get<std::string>(), "user-b"));
  json d = start(4);
  EXPECT_EQ(poll(c).status, 401);  // the newest unapproved went
  EXPECT_EQ(poll(a).status, 202);  // the one waiting longest stays
  ASSERT_TRUE(server_.backend().approve(a["id"].get<std::string>(), "user-a"));
  ASSERT_TRUE(server_.backend().approve(d["id"].get<std::string>(), "user-d"));
  // Nothing left that may give way: refused, and nothing approved is lost.
  auto refused = start_from(server_.port(), loopback(5));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json_body(), (json{{"error", "busy"}}));
  for (const json* done : {&a, &b, &d}) EXPECT_EQ(poll(*done).status, 200);
  // Each poll took its attempt out: there is room again.
  finish(start(5), "user-e");
  // Approved attempts that expired make room too.
  for (int sender : {6, 7, 8})
    ASSERT_TRUE(server_.backend().approve(start(sender)["id"].get<std::string>(), "user-" + std::to_string(sender)));
  EXPECT_EQ(start_from(server_.port(), loopback(9)).status, 429);
  expect_holdings_counted_right();
  server_.advance_ms(300'000);
  finish(start(9), "user-late");
  expect_holdings_counted_right();
}

// Who gives way when a full table takes one more start, on the store itself:
// each case opens its attempts in order, then one from `from` in a table of
// exactly that size.
TEST(FullAttemptTableStore, TheNetworkAndSenderHoldingMostGiveWay) {
  struct Held {
    std::string network, sender;
    bool approved = false;
  };
  const struct {
    std::string name;
    std::vector<Held> held;
    Held from;
    int gone;  // the attempt of `held` dropped; -1: refused, nothing dropped
  } cases[] = {
      {"the network holding most, not the oldest attempt",
       {{"B", "b1"}, {"A", "a1"}, {"A", "a1"}, {"A", "a2"}}, {"C", "c1"}, 1},
      {"the starter's own network when the new attempt makes it hold as many",
       {{"B", "b1"}, {"B", "b2"}, {"B", "b3"}, {"A", "a1"}, {"A", "a2"}}, {"A", "a3"}, 4},
      {"another network holding more than the starter would",
       {{"A", "a1"}, {"A", "a2"}, {"B", "b1"}, {"B", "b2"}, {"B", "b3"}, {"B", "b4"}}, {"A", "a3"}, 5},
      {"within the network, the sender holding most",
       {{"A", "a1"}, {"B", "b1"}, {"A", "a2"}, {"A", "a2"}, {"A", "a2"}}, {"C", "c1"}, 2},
      {"within its own network, the starter's own sender when it would hold as many",
       {{"A", "a1"}, {"A", "a1"}, {"A", "a2"}, {"A", "a2"}}, {"A", "a2"}, 2},
      {"of equal networks, the one whose waiting began last",
       {{"B", "b1"}, {"A", "a1"}, {"A", "a1"}, {"B", "b1"}}, {"C", "c1"}, 1},
      {"one attempt a network: the newest, never the one waiting longest",
       {{"A", "a1"}, {"B", "b1"}, {"C", "c1"}}, {"D", "d1"}, 2},
      {"of equal senders within a network, the newest",
       {{"A", "a1"}, {"A", "a2"}, {"A", "a3"}, {"B", "b1"}}, {"A", "a4"}, 2},
      {"a network holding only approved attempts is passed over",
       {{"A", "a1", true}, {"A", "a1", true}, {"A", "a2", true}, {"B", "b1"}}, {"C", "c1"}, 3},
      {"so is a sender holding only approved ones",
       {{"A", "a1", true}, {"A", "a1", true}, {"A", "a2"}, {"B", "b1"}}, {"C", "c1"}, 2},
      {"the starter's approved attempts do not make its network give way",
       {{"A", "a1", true}, {"A", "a1", true}, {"B", "b1"}, {"B", "b2"}}, {"A", "a2"}, 3},
      {"every attempt approved: refused", {{"A", "a1", true}, {"B", "b1", true}}, {"C", "c1"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto database = backend::Database::open(dir / "backend");
    ASSERT_TRUE(database) << database.error();
    auto store = backend::sqlite_auth_store(**database);
    const std::int64_t t0 = now_ms();
    auto open = [&](const std::string& id, const Held& h, std::int64_t at, std::int64_t total) {
      backend::AttemptRow row{id, crypto::sha256_hex(id), t0 + 300'000, std::nullopt};
      auto opened = store->open_attempt(row, {h.sender, h.network}, at, {kPerSender, total});
      EXPECT_TRUE(opened) << opened.error();
      return opened && *opened;
    };
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      ASSERT_TRUE(open("held-" + std::to_string(i), c.held[i], t0 + static_cast<std::int64_t>(i), 1000));
      if (c.held[i].approved)
        ASSERT_TRUE(*store->approve_attempt("held-" + std::to_string(i), "user", t0));
    }
    const auto size = static_cast<std::int64_t>(c.held.size());
    EXPECT_EQ(open("new", c.from, t0 + size, size), c.gone >= 0);
    for (std::size_t i = 0; i < c.held.size(); ++i)
      EXPECT_EQ(store->find_attempt("held-" + std::to_string(i))->has_value(), static_cast<int>(i) != c.gone)
          << "attempt " << i;
    EXPECT_EQ(store->find_attempt("new")->has_value(), c.gone >= 0);
  }
}

// One IPv6 allocation is one network for the table however many /48s it
// starts from: its flood gives way within itself, and the attempts waiting
// inside it and beside it stay.
TEST(FullAttemptTableStore, OneIpv6AllocationFloodingFromManySitesDropsOnlyItsOwnNewest) {
  TempDir dir;
  auto database = backend::Database::open(dir / "backend");
  ASSERT_TRUE(database) << database.error();
  auto store = backend::sqlite_auth_store(**database);
  constexpr std::int64_t kTotal = 200;
  std::int64_t t = now_ms();
  auto open = [&](const std::string& id, const std::string& peer) {
    backend::AttemptRow row{id, crypto::sha256_hex(id), t + 3'600'000, std::nullopt};
    auto opened = store->open_attempt(row, backend::attempt_sender(peer), t++, {kPerSender, kTotal});
    EXPECT_TRUE(opened) << opened.error();
    return opened && *opened;
  };
  ASSERT_TRUE(open("inside", "2001:db8:1::5"));
  ASSERT_TRUE(open("beside", "2001:db9::5"));
  char peer[64];
  for (int n = 0; n < 1000; ++n) {
    std::snprintf(peer, sizeof peer, "2001:db8:%x::1", 0x100 + n);
    ASSERT_TRUE(open("flood-" + std::to_string(n), peer)) << peer;
  }
  for (const char* id : {"inside", "beside"}) EXPECT_TRUE(store->find_attempt(id)->has_value()) << id;
  EXPECT_TRUE(store->find_attempt("flood-0")->has_value());
  EXPECT_FALSE(store->find_attempt("flood-998")->has_value());
  EXPECT_TRUE(store->find_attempt("flood-999")->has_value());
}

// A data folder whose attempts predate their sender opens, and its open
// attempts still sign in.
TEST(AttemptTableUpgrade, AnOlderTableGainsTheSenderAndKeepsItsAttempts) {
  TempDir dir;
  const std::string data = dir / "backend";
  const auto now = now_ms();
  {
    auto database = backend::Database::open(data);
    ASSERT_TRUE(database) << database.error();
    auto written = (*database)->with([&](Db& db) -> Status {
      if (auto st = db.exec("CREATE TABLE sign_in_attempts(id TEXT PRIMARY KEY,proof_hash TEXT NOT NULL,"
                            "expires_at INTEGER NOT NULL,approved_user TEXT,created_at INTEGER NOT NULL)");
          !st)
        return st;
      auto st = db.prepare("INSERT INTO sign_in_attempts VALUES('old-attempt',?1,?2,NULL,?3)");
      if (!st) return st.failure();
      return st->bind(1, crypto::sha256_hex("proof")).bind(2, now + 300'000).bind(3, now).run();
    });
    ASSERT_TRUE(written) << written.error();
  }
  backend::BackendOptions options;
  options.data_dir = data;
  auto opened = backend::Backend::open(std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  auto& auth = (*opened)->context().auth();
  auto old = auth.find_attempt("old-attempt");
  ASSERT_TRUE(old && *old);
  backend::AttemptRow fresh{"new-attempt", crypto::sha256_hex("p2"), now + 300'000, std::nullopt};
  auto added = auth.open_attempt(fresh, {"127.0.0.1", "127.0.0.0/24"}, now, {2, 10});
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(*added);
  EXPECT_TRUE(*auth.approve_attempt("old-attempt", "user-old", now));
}

}  // namespace
}  // namespace tandrel::testing
