// Clients that hold a pool with several accounts, sessions, spellings of a
// token or connections: whatever pool they fill (places, body bytes, answer
// bytes, workers), the client holding most gives way and another user is
// served; a write that was made is never answered as failed; a head on its
// way outlasts a flood of connections that send nothing.
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "hostile_fixture.hpp"

namespace tandrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A pull of about 300 KB for each of `accounts` users, each opening readers
// that take nothing until its share, or the whole budget, is held: another
// user's pull of the same size, and its small requests, are answered whole.
TEST_F(SlowReaders, ManyAccountsHoldingAnswersLeaveAnotherUserServed) {
  for (int accounts : {4, 8}) {
    backend::ServerOptions o;
    o.send_timeout = std::chrono::minutes(10);
    o.answer_budget = 2'000'000;
    o.user_answer_share = 700'000;  // two pulls each
    start(o);
    std::vector<std::unique_ptr<StalledReader>> readers;
    for (int a = 0; a < accounts; ++a) {
      const std::string user = "hog-" + std::to_string(a);
      const std::string token = session(user);
      store_records(user, 6, 50'000);
      for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<StalledReader>(port()));
        ASSERT_TRUE(readers.back()->send(with_token("GET", "/v1/sync?after=0&limit=1000", token)));
      }
    }
    for (auto& r : readers) EXPECT_NE(r->status(), 0) << accounts;
    // Full: another pull does not fit beside what is held.
    ASSERT_TRUE(eventually([&] { return stats().private_answer_bytes + 300'000 > o.answer_budget; }))
        << stats().private_answer_bytes;
    const std::string other = session("other");
    store_records("other", 6, 50'000);
    const auto cut_before = stats().closed_for_room;
    RawConnection pull(port());
    pull.send(with_token("GET", "/v1/sync?after=0&limit=1000", other));
    EXPECT_EQ(pull.status(), 200) << accounts << ": " << pull.body().substr(0, 100);
    EXPECT_EQ(json::parse(pull.body())["records"].size(), 6u) << accounts;
    EXPECT_EQ(fresh_me(other), 200) << accounts;
    EXPECT_EQ(fresh_events(other), 200) << accounts;
    EXPECT_GT(stats().closed_for_room, cut_before) << accounts;
    EXPECT_LE(stats().largest_user_answer_bytes, 700'000u) << accounts;
    if (accounts == 4) EXPECT_TRUE(logged({"cut for-room", "held the most of the answer budget"}));
    readers.clear();
    end_server();
  }
}

// Every place at the cap holds a request in progress that keeps pace, of
// four accounts holding four each or eight holding two each: a fifth user's
// requests take the place of the oldest of one holding most.
TEST_F(Hostile, ManyAccountsHoldingPlacesLeaveAnotherUserServed) {
  for (auto [accounts, each] : std::vector<std::pair<int, int>>{{4, 4}, {8, 2}}) {
    backend::ServerOptions o;
    o.max_connections = 16;
    o.min_body_rate = 0;
    start(o);
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int a = 0; a < accounts; ++a) {
      const std::string token = session("hog-" + std::to_string(a));
      for (int i = 0; i < each; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(port()));
        uploads.back()->send(with_token("PUT", "/v1/accounts/live-1/rules/r" + std::to_string(i), token,
                                        "Content-Length: 1000\r\nExpect: 100-continue\r\n"));
        ASSERT_TRUE(uploads.back()->read_until("100 Continue\r\n\r\n")) << accounts;
        uploads.back()->send("{");
      }
    }
    ASSERT_EQ(stats().open_connections, 16u);
    const std::string other = session("other");
    EXPECT_EQ(fresh_me(other), 200) << accounts;
    EXPECT_EQ(fresh_events(other), 200) << accounts;
    EXPECT_EQ(stats().refused_at_cap, 0u) << accounts;
    EXPECT_GE(stats().closed_for_room, 1u) << accounts;
    EXPECT_TRUE(logged({"cut for-room", "held the most places with a request in progress"})) << accounts;
    uploads.clear();
    end_server();
  }
}

// Bodies of 1 MiB declared and never sent fill the body budget, each account
// up to its share: another user's small body is still read, in the place of
// the oldest body of one holding most.
TEST_F(Hostile, ManyAccountsHoldingBodiesLeaveAnotherUserServed) {
  for (int accounts : {4, 8}) {
    backend::ServerOptions o;
    o.body_budget = 4 << 20;  // shares of 1 MiB
    start(o);
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int a = 0; a < accounts; ++a) {
      const std::string token = session("hog-" + std::to_string(a));
      for (int i = 0; i < 2; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(port()));
        uploads.back()->send(with_token("PUT", "/v1/accounts/live-1/rules/r" + std::to_string(i), token,
                                        "Content-Length: 1048576\r\n") +
                             "{");
      }
    }
    ASSERT_TRUE(eventually([&] { return stats().body_bytes_held == 4u << 20; })) << stats().body_bytes_held;
    const auto cut_before = stats().closed_for_room;
    const std::string other = session("other");
    EXPECT_EQ(fresh_events(other), 200) << accounts;
    EXPECT_EQ(fresh_me(other), 200) << accounts;
    EXPECT_LE(stats().body_bytes_held, 4u << 20) << accounts;
    // The refusals of the bodies past their shares may have taken this
    // second's log lines: the count tells.
    EXPECT_GT(stats().closed_for_room, cut_before) << accounts;
    uploads.clear();
    end_server();
  }
}

// A write whose largest answer does not fit what is left of its user's
// answer share is refused before it runs (nothing is stored), never 503
// after it was stored; once the share has room it runs and is answered as
// made. A read past the share is refused too.
TEST_F(SlowReaders, AStoredWriteIsNeverAnsweredAsFailed) {
  backend::ServerOptions o;
  o.send_timeout = std::chrono::minutes(10);
  o.user_answer_share = 400'000;
  start(o);
  const std::string token = session("writer");
  store_records("writer", 7, 50'000);
  const std::string pull = with_token("GET", "/v1/sync?after=0&limit=1000", token);
  auto reader = std::make_unique<StalledReader>(port());
  ASSERT_TRUE(reader->send(pull));
  ASSERT_EQ(reader->status(), 200);
  ASSERT_TRUE(eventually([&] { return stats().largest_user_answer_bytes > 340'000; }));
  const std::string body =
      json{{"data", {{"id", "big"}, {"accountId", "live-1"}, {"name", "规则"}, {"note", std::string(60'000, 'y')}}},
           {"expectedVersion", 0}}
          .dump();
  const std::string write = with_token("PUT", "/v1/accounts/live-1/rules/big", token,
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                            body;
  auto stored = [&] {
    auto page = backend_->context().sync().changes("writer", 0, 1000, std::size_t{64} << 20);
    return page && page->records.size() == 8;
  };
  RawConnection put(port());
  put.send(write);
  EXPECT_EQ(put.status(), 503);
  EXPECT_FALSE(stored());
  RawConnection again(port());
  again.send(pull);
  EXPECT_EQ(again.status(), 503);
  EXPECT_EQ(fresh_me(token), 200);
  reader.reset();
  ASSERT_TRUE(eventually([&] { return stats().largest_user_answer_bytes == 0; }));
  RawConnection retry(port());
  retry.send(write);
  EXPECT_EQ(retry.status(), 201);
  EXPECT_EQ(json::parse(retry.body())["record"]["version"], 1);
  EXPECT_TRUE(stored());
}

// A client at its answer share, or holding part of a full answer budget,
// still has its small answers; its large pull is refused, and another user
// is served whole.
TEST_F(SlowReaders, SmallAnswersAreNeverRefusedForABudget) {
  struct Case {
    const char* what;
    std::size_t budget, share;
    int hog_pulls;
  };
  const std::vector<Case> cases = {
      {"at its share", 50'000'000, 350'000, 0},
      {"holding part of a full budget", 1'000'000, 700'000, 2},
  };
  const std::string pull = "/v1/sync?after=0&limit=1000";
  for (const auto& c : cases) {
    backend::ServerOptions o;
    o.send_timeout = std::chrono::minutes(10);
    o.answer_budget = c.budget;
    o.user_answer_share = c.share;
    start(o);
    std::map<std::string, std::string> tokens;
    for (const char* user : {"hog", "own", "other"}) {
      tokens[user] = session(user);
      store_records(user, 6, 50'000);
    }
    std::vector<std::unique_ptr<StalledReader>> readers;
    auto stall = [&](const std::string& request) {
      readers.push_back(std::make_unique<StalledReader>(port()));
      ASSERT_TRUE(readers.back()->send(request));
      ASSERT_EQ(readers.back()->status(), 200);
    };
    for (int i = 0; i < c.hog_pulls; ++i) stall(with_token("GET", pull, tokens["hog"]));
    stall(with_token("GET", pull, tokens["own"]));
    ASSERT_TRUE(eventually([&] {
      const auto s = stats();
      return s.largest_user_answer_bytes >= 300'000 &&
             s.private_answer_bytes >= 300'000 * static_cast<std::size_t>(c.hog_pulls + 1);
    })) << c.what;
    EXPECT_EQ(fresh_me(tokens["own"]), 200) << c.what;
    RawConnection own_pull(port());
    own_pull.send(with_token("GET", pull, tokens["own"]));
    EXPECT_EQ(own_pull.status(), 503) << c.what;
    EXPECT_EQ(fresh_me(tokens["other"]), 200) << c.what;
    RawConnection other_pull(port());
    other_pull.send(with_token("GET", pull, tokens["other"]));
    EXPECT_EQ(other_pull.status(), 200) << c.what;
    EXPECT_EQ(json::parse(other_pull.body())["records"].size(), 6u) << c.what;
    readers.clear();
    end_server();
  }
}

// One user's requests run on at most a quarter of the workers however it
// spells its token's scheme word or however many sessions it holds; another
// user is answered meanwhile.
TEST_F(Hostile, OneClientHoweverManySpellingsOrSessions) {
  for (const std::string what : {"one token in eight spellings", "eight sessions of one user"}) {
    auto gate = std::make_shared<HeldGate>();
    backend::ServerOptions o;
    o.workers = 8;
    start(o, [gate](backend::Backend& b) { HeldGate::add_route(b, gate, "GET", json{{"held", true}}); });
    const std::string token = session("busy");
    const std::vector<std::string> spellings = {"Bearer", "bearer", "BEARER", "bEARER",
                                                "BeArEr", "bEaReR", "BEARer", "bearER"};
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 8; ++i) {
      const std::string value =
          what[0] == 'o' ? spellings[static_cast<std::size_t>(i)] + " " + token : "Bearer " + session("busy");
      held.push_back(std::make_unique<RawConnection>(port()));
      held.back()->send("GET /v1/test/held HTTP/1.1\r\nHost: x\r\nAuthorization: " + value + "\r\n\r\n");
    }
    ASSERT_TRUE(gate->wait_entered(2)) << what;
    const int status = fresh_me(session("other"));
    {
      std::lock_guard l(gate->m);
      EXPECT_EQ(gate->entered, 2) << what;
    }
    gate->release();
    EXPECT_EQ(status, 200) << what;
    for (auto& c : held) EXPECT_EQ(c->status(), 200) << what;
    held.clear();
    end_server();
  }
}

// At the cap, of the client holding most places, a write being run keeps its
// place (its client would take its own change for another's): its body in
// progress gives way instead.
TEST_F(Hostile, AWriteBeingRunIsNotCutForRoom) {
  auto gate = std::make_shared<HeldGate>();
  backend::ServerOptions o;
  o.max_connections = 2;
  o.min_body_rate = 0;
  start(o, [gate](backend::Backend& b) { HeldGate::add_route(b, gate, "PUT", json{{"stored", true}}); });
  const std::string token = session("writer");
  RawConnection write(port());
  write.send(with_token("PUT", "/v1/test/held", token, "Content-Length: 2\r\n") + "{}");
  ASSERT_TRUE(gate->wait_entered(1));
  RawConnection upload(port());
  upload.send(with_token("PUT", "/v1/accounts/live-1/rules/r1", token,
                         "Content-Length: 1000\r\nExpect: 100-continue\r\n"));
  ASSERT_TRUE(upload.read_until("100 Continue\r\n\r\n"));
  EXPECT_EQ(fresh_me(session("other")), 200);
  EXPECT_TRUE(upload.closed_by_server());
  gate->release();
  EXPECT_EQ(write.status(), 200);
  EXPECT_EQ(write.body(), R"({"stored":true})");
}

// At the cap, a client holding many places that reconnects takes the place
// of its own requests, not of another client's head on its way.
TEST_F(Hostile, AHeadOnItsWayOutlastsTheRequestsOfAClientHoldingMany) {
  backend::ServerOptions o;
  o.max_connections = 4;
  o.min_body_rate = 0;
  start(o);
  const std::string hog = session("hog");
  std::vector<std::unique_ptr<RawConnection>> uploads;
  auto upload = [&] {
    uploads.push_back(std::make_unique<RawConnection>(port()));
    uploads.back()->send(with_token("PUT", "/v1/accounts/live-1/rules/r1", hog,
                                    "Content-Length: 1000\r\nExpect: 100-continue\r\n"));
    return uploads.back()->read_until("100 Continue\r\n\r\n");
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload());
  RawConnection honest(port());
  honest.send("GET /v1/me HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(eventually([&] { return stats().heads_arriving == 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(upload()) << i;
  honest.send("Authorization: Bearer " + session("honest") + "\r\n\r\n");
  EXPECT_EQ(honest.status(), 200);
  EXPECT_TRUE(uploads.front()->closed_by_server());
}

// At the cap, a client connected whose request has not arrived yet (a busy
// machine may run its connect and its send far apart) outlasts the arrival
// of another, and the requests of a client holding many places give way.
TEST_F(Hostile, AConnectionWhoseRequestLagsOutlastsTheRequestsOfAClientHoldingMany) {
  backend::ServerOptions o;
  o.max_connections = 4;
  o.min_body_rate = 0;
  // Fresh, however long the test takes to go on.
  o.fresh_idle = std::chrono::minutes(1);
  start(o);
  const std::string hog = session("hog");
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(port()));
    uploads.back()->send(with_token("PUT", "/v1/accounts/live-1/rules/r1", hog,
                                    "Content-Length: 1000\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(uploads.back()->read_until("100 Continue\r\n\r\n"));
  }
  const std::string token = session("honest");
  RawConnection lagging(port());
  ASSERT_TRUE(eventually([&] { return stats().open_connections == 4 && stats().idle_connections == 1; }));
  // At the cap: another client's request takes a place of the hog's.
  EXPECT_EQ(fresh_me(token), 200);
  lagging.send("GET /v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  EXPECT_EQ(lagging.status(), 200);
  EXPECT_TRUE(uploads.front()->closed_by_server());
  EXPECT_TRUE(logged({"cut for-room", "held the most places with a request in progress"}));
}

// At the cap, a flood of connections from another address that never send
// closes each other, never a signed-in request whose head comes in two
// pieces 300 ms apart.
TEST_F(Hostile, AHeadInPiecesOutlastsAFloodOfSilentConnections) {
  backend::ServerOptions o;
  o.max_connections = 40;
  start(o);
  const std::string token = session("honest");
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::deque<std::unique_ptr<RawConnection>> open;
    while (!stop) {
      open.push_back(std::make_unique<RawConnection>(port(), 60, "127.0.0.2"));
      if (open.size() > 200) open.pop_front();
      std::this_thread::sleep_for(4ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return stats().closed_for_room > 50; }));
  for (int i = 0; i < 5; ++i) {
    RawConnection c(port());
    c.send("GET /v1/me HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(300ms);
    c.send("Authorization: Bearer " + token + "\r\n\r\n");
    EXPECT_EQ(c.status(), 200) << i;
  }
  stop = true;
  flood.join();
  EXPECT_TRUE(logged({"127.0.0.2 cut for-room", "it had sent nothing"}));
}

}  // namespace
}  // namespace tandrel::testing
