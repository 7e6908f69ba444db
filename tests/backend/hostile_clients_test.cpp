// The server against clients that try to make it hold memory, places or
// threads: chunked bodies with endless extensions or trailers, readers that
// stop reading (or crawl through) a large answer, floods of idle connections,
// slow heads and slow bodies, one user's many requests, handlers that take
// long. Each test checks what the server itself reports it holds, and that a
// fresh client and another user are still served.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "hostile_fixture.hpp"

namespace tandrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A chunk extension or a trailer section past the limit ends the request with
// 400 and the connection with it, after the server has held no more than one
// read buffer of it, on a route that needs no session. Short ones are read.
TEST_F(Hostile, ChunkExtensionsAndTrailersAreBounded) {
  start();
  const std::string head = "POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(512 * 1024, 'a');
  struct Case {
    std::string what;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"a 512 KiB chunk extension", "1;" + endless, 400},
      {"a 512 KiB extension on the last chunk", "2\r\n{}\r\n0;" + endless, 400},
      {"a 512 KiB trailer field", "2\r\n{}\r\n0\r\nX-Pad: " + endless, 400},
      {"many short trailer fields", [] {
         std::string t = "2\r\n{}\r\n0\r\n";
         for (int i = 0; t.size() < 64 * 1024; ++i) t += "X-" + std::to_string(i) + ": v\r\n";
         return t;
       }(), 400},
      {"a short extension and a short trailer", "2;name=\"v\"\r\n{}\r\n0\r\nX-Note: a\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    // The server may end the connection before all of it is sent.
    conn.send(head + c.body);
    EXPECT_EQ(conn.status(), c.status) << c.what << ": " << conn.body();
    if (c.status == 400) EXPECT_TRUE(conn.closed_by_server()) << c.what;
    EXPECT_LE(stats().largest_read_buffer, kReadBufferBound) << c.what;
  }
  RawConnection after(port());
  after.send("POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(after.status(), 200);
}


// Readers that pipeline three requests for the large answer and then read
// nothing each hold one answer in flight, all of them the same bytes built
// once; none holds a copy of its own.
TEST_F(SlowReaders, ShareOneAnswerAndAreNotAnsweredAhead) {
  backend::ServerOptions o;
  o.send_timeout = std::chrono::minutes(10);
  start(o);
  save_large_banner();
  const std::string token = session("reader");
  const std::string get = with_token("GET", "/v1/home/banner", token);
  constexpr std::size_t kReaders = 8;
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<StalledReader>(port()));
    ASSERT_TRUE(readers.back()->send(get + get + get));
  }
  ASSERT_TRUE(eventually([&] { return stats().answers_in_flight >= kReaders; })) << stats().answers_in_flight;
  const auto s = stats();
  EXPECT_EQ(s.answers_in_flight, kReaders) << "one answer per reader, the next not begun";
  EXPECT_EQ(s.shared_answers, 1u);
  EXPECT_LT(s.private_answer_bytes, answer_size_);
  // Another user is served meanwhile.
  EXPECT_EQ(fresh_me(session("other")), 200);
}

// A reader that takes nothing of an answer for the send deadline loses its
// connection, with a log line naming it; what it held is let go.
TEST_F(SlowReaders, AreCutAtTheSendDeadlineAndLogged) {
  backend::ServerOptions o;
  o.send_timeout = 1s;
  start(o);
  save_large_banner();
  const std::string token = session("reader");
  const std::string get = with_token("GET", "/v1/home/banner", token);
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<StalledReader>(port()));
    ASSERT_TRUE(readers.back()->send(get + get + get));
  }
  ASSERT_TRUE(eventually([&] { return stats().cut_slow >= 3; })) << stats().cut_slow;
  for (auto& r : readers) EXPECT_TRUE(r->closed_by_server());
  EXPECT_TRUE(eventually([&] { return stats().answers_in_flight == 0; })) << stats().answers_in_flight;
  EXPECT_TRUE(logged({"127.0.0.1 cut send-timeout", "1 s"}));
}

// Past the cap, connections that never sent a request, or whose head is still
// on its way, make room for a fresh client, oldest first; those that were
// closed are told so by the connection's end, and the server logs them.
TEST_F(Hostile, IdleAndSlowHeadFloodsPastTheCapLeaveRoomForAFreshClient) {
  backend::ServerOptions o;
  o.max_connections = 16;
  start(o);
  const std::string token = session("fresh");
  const std::vector<std::pair<std::string, std::string>> floods = {
      {"idle", ""},
      {"slow heads", "GET /v1/me HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n"},
  };
  for (const auto& [what, bytes] : floods) {
    const auto before = stats().closed_for_room;
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 48; ++i) {
      flood.push_back(std::make_unique<RawConnection>(port()));
      if (!bytes.empty()) flood.back()->send(bytes);
    }
    EXPECT_EQ(fresh_me(token), 200) << what;
    // Every newcomer past the cap took the place of one that waited.
    EXPECT_TRUE(eventually([&] { return stats().closed_for_room - before >= 48 + 1 - 16; }))
        << what << ": " << stats().closed_for_room - before;
    EXPECT_TRUE(flood.front()->closed_by_server()) << what;
    EXPECT_LE(stats().open_connections, 16u) << what;
  }
  EXPECT_TRUE(logged({"127.0.0.1 cut for-room", "connection cap 16"}));
}

// When every place holds a request in progress that may keep it (each
// client holding one, a body keeping pace), a newcomer is answered 503 and
// the refusal is logged once, rate-limited, without an access line of its
// own; once the requests are done, clients are served.
TEST_F(Hostile, AtTheCapRequestsInProgressKeepTheirPlaces) {
  backend::ServerOptions o;
  o.max_connections = 2;
  o.min_body_rate = 0;
  start(o);
  const std::string token = session("busy");
  const std::vector<std::string> tokens = {session("busy-0"), session("busy-1")};
  const std::string record = R"({"data":{"id":"r#","accountId":"live-1","name":"规则"},"expectedVersion":0})";
  std::vector<std::unique_ptr<RawConnection>> uploads;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    std::string body = record;
    body.replace(body.find('#'), 1, std::to_string(i));
    uploads.push_back(std::make_unique<RawConnection>(port()));
    uploads.back()->send(with_token("PUT", "/v1/accounts/live-1/rules/r" + std::to_string(i), tokens[i],
                                    "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(uploads.back()->read_until("100 Continue\r\n\r\n"));
    uploads.back()->send(body.substr(0, 5));
    bodies.push_back(body);
  }
  RawConnection refused(port());
  refused.send(with_token("GET", "/v1/me", token));
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.body(), R"({"error":"busy"})");
  EXPECT_NE(refused.read_answers().find("Retry-After: 1\r\n"), std::string::npos);
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_GE(stats().refused_at_cap, 1u);
  EXPECT_TRUE(logged({"127.0.0.1 cut refused", "connection cap 2"}));
  for (const auto& line : log_lines()) EXPECT_EQ(line.find(" 503 "), std::string::npos) << line;

  for (std::size_t i = 0; i < uploads.size(); ++i) {
    uploads[i]->send(bodies[i].substr(5));
    EXPECT_EQ(uploads[i]->status(), 201) << uploads[i]->body();
    uploads[i]->close();
  }
  int status = 0;
  EXPECT_TRUE(eventually([&] { return (status = fresh_me(token)) == 200; })) << status;
}

// A head must be whole within its deadline however steadily it trickles in;
// a keep-alive connection that sends nothing more is closed after the idle
// limit; and past its request limit a connection is closed after its answer.
TEST_F(Hostile, HeadsIdleConnectionsAndKeepAliveHaveLimits) {
  backend::ServerOptions o;
  o.head_timeout = 1s;
  o.idle_timeout = 1s;
  o.keepalive_requests = 3;
  start(o);
  const std::string token = session("limits");

  RawConnection trickle(port());
  trickle.send("GET /v1/me HTTP/1.1\r\n");
  const auto until = std::chrono::steady_clock::now() + kHungWait;
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    cut = !trickle.send("X-Line: 1\r\n") || stats().cut_slow >= 1;
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(trickle.closed_by_server());
  EXPECT_TRUE(logged({"127.0.0.1 cut head-timeout", "1 s"}));

  RawConnection quiet(port());
  quiet.send(with_token("GET", "/v1/me", token));
  EXPECT_EQ(quiet.status(), 200);
  EXPECT_TRUE(quiet.closed_by_server());

  const std::string me = with_token("GET", "/v1/me", token);
  RawConnection busy(port());
  busy.send(me + me + me + me);
  const std::string got = busy.read_answers(3);
  EXPECT_TRUE(busy.closed_by_server());
  std::size_t answers = 0;
  for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1)) ++answers;
  EXPECT_EQ(answers, 3u);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
}

// One user's slow bodies, each declaring its route's whole limit, take no
// more than that user's share of the body budget; another user's small
// request, and even a large one, is still read.
TEST_F(Hostile, OneUsersSlowBodiesLeaveRoomForOthers) {
  start();
  const std::size_t share = backend::ServerOptions{}.body_budget / 4;
  const std::string hog = session("hog");
  std::vector<std::unique_ptr<RawConnection>> held;
  int admitted = 0, refused = 0;
  for (int i = 0; i < 24; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    auto& c = *held.back();
    c.send(with_token("PUT", "/v1/accounts/live-1/rules/slow-" + std::to_string(i), hog,
                      "Content-Length: 1048576\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    if (c.read_answers(0).find("100 Continue") != std::string::npos)
      ++admitted;
    else if (c.status() == 503)
      ++refused;
  }
  EXPECT_EQ(admitted, static_cast<int>(share >> 20));
  EXPECT_EQ(refused, 24 - admitted);
  EXPECT_EQ(stats().largest_user_body_share, share);

  const std::string other = session("other");
  const std::string events = json{{"events", {usage_event("e-1")}}}.dump();
  RawConnection small(port());
  small.send(with_token("POST", "/v1/events", other, "Content-Length: " + std::to_string(events.size()) + "\r\n") +
             events);
  EXPECT_EQ(small.status(), 200) << small.body();
  RawConnection large(port());
  large.send(with_token("PUT", "/v1/accounts/live-1/rules/big", other,
                        "Content-Length: 1048576\r\nExpect: 100-continue\r\n"));
  EXPECT_TRUE(large.read_until("100 Continue"));
}

// Past the cap a new client takes the place of a connection without a
// request before that of a head still arriving: here the keep-alive client
// answered before goes, and the slow head, once whole, is served.
TEST_F(Hostile, AtTheCapAnIdleKeepAliveConnectionGoesBeforeAHeadStillArriving) {
  backend::ServerOptions o;
  o.max_connections = 2;
  o.fresh_idle = std::chrono::milliseconds(0);
  start(o);
  const std::string token = session("cap-user");
  const std::string me = with_token("GET", "/v1/me", token);
  RawConnection slow(port());
  slow.send("GET /v1/me HTTP/1.1\r\nHost: x\r\n");
  RawConnection idle(port());
  idle.send(me);
  ASSERT_EQ(idle.status(), 200);
  ASSERT_TRUE(eventually([&] { return stats().idle_connections == 1 && stats().heads_arriving == 1; }));

  RawConnection fresh(port());
  fresh.send(me);
  EXPECT_EQ(fresh.status(), 200);
  EXPECT_TRUE(idle.closed_by_server());
  slow.send("Authorization: Bearer " + token + "\r\n\r\n");
  EXPECT_EQ(slow.status(), 200);
  EXPECT_TRUE(logged({"127.0.0.1 cut for-room", "no request in progress"}));
}

// A client that has connected but not yet sent its first byte is not taken
// for idle at once: under a flood of reconnecting slow bodies, the bodies make
// room before it, so its request, once sent, is served.
TEST_F(Hostile, AClientJustConnectedOutlastsSlowBodiesAtTheCap) {
  backend::ServerOptions o;
  o.max_connections = 2;
  o.fresh_idle = std::chrono::seconds(600);
  start(o);
  const std::string token = session("fresh");
  RawConnection body(port());
  body.send("POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n{");
  RawConnection early(port());
  ASSERT_TRUE(eventually([&] { return stats().bodies_arriving == 1 && stats().idle_connections == 1; }));
  RawConnection again(port(), 60, "127.0.0.2");
  again.send("POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n{");
  EXPECT_TRUE(body.closed_by_server());
  early.send("GET /v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  EXPECT_EQ(early.status(), 200);
  EXPECT_TRUE(logged({"cut for-room", "without a valid session"}));
}

// Bodies without a session, from many addresses, each declaring 900 bytes and
// sending one: at the cap they make room, so a fresh client and another user
// are served, and the cap holds.
TEST_F(Hostile, AnonymousSlowBodiesFromManyAddressesLeaveRoomAtTheCap) {
  backend::ServerOptions o;
  o.max_connections = 16;
  start(o);
  const std::string token = session("fresh");
  const std::string other = session("other");
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 48; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 8);
    flood.push_back(std::make_unique<RawConnection>(port(), 60, from.c_str()));
    ASSERT_TRUE(flood.back()->connected()) << from;
    flood.back()->send("POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n{");
  }
  EXPECT_EQ(fresh_me(token), 200);
  EXPECT_EQ(fresh_events(other), 200);
  EXPECT_LE(stats().open_connections, 16u);
  EXPECT_GE(stats().closed_for_room, 48u + 1 - 16);
  EXPECT_EQ(stats().refused_at_cap, 0u);
}

// One user's many slow bodies (some refused by its body share and on their
// way out) and many stalled readers of its private answers fill the cap: the
// user holds more than its share of places, so another user is still served.
TEST_F(SlowReaders, OneUsersSlowBodiesAndReadersLeaveRoomForAnotherUserAtTheCap) {
  backend::ServerOptions o;
  o.max_connections = 16;
  o.user_body_share = 8 << 20;
  o.send_timeout = std::chrono::minutes(10);
  start(o);
  const std::string hog = session("hog");
  const std::string other = session("other");
  store_records("hog", 6, 50'000);
  const std::string slow_body =
      with_token("PUT", "/v1/accounts/live-1/rules/slow", hog, "Content-Length: 1048576\r\nExpect: 100-continue\r\n");
  const std::string pull = with_token("GET", "/v1/sync?after=0&limit=1000", hog);
  for (const auto& [what, request] : std::vector<std::pair<std::string, std::string>>{{"slow bodies", slow_body},
                                                                                       {"stalled readers", pull}}) {
    std::vector<std::unique_ptr<StalledReader>> flood;
    for (int i = 0; i < 24; ++i) {
      flood.push_back(std::make_unique<StalledReader>(port()));
      flood.back()->send(request);
    }
    EXPECT_EQ(fresh_me(other), 200) << what;
    EXPECT_EQ(fresh_events(other), 200) << what;
    EXPECT_LE(stats().open_connections, 16u) << what;
    EXPECT_EQ(stats().refused_at_cap, 0u) << what;
    flood.clear();
    EXPECT_TRUE(eventually([&] { return stats().open_connections == 0; })) << what;
  }
  // Each flood's 24 connections and a probe went into 16 places.
  EXPECT_GE(stats().closed_for_room, 2u * (24 + 1 - 16));
}

// A user's bodies within its share that stop coming keep their places at the
// cap only until they fall below the minimum pace.
TEST_F(Hostile, BodiesBelowTheMinimumPaceMakeRoomAtTheCap) {
  backend::ServerOptions o;
  o.max_connections = 2;
  start(o);
  const std::string token = session("slow");
  // Two users holding one place each: neither gives way for holding most.
  const std::vector<std::string> uploaders = {session("slow-0"), session("slow-1")};
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(port()));
    uploads.back()->send(with_token("PUT", "/v1/accounts/live-1/rules/r" + std::to_string(i), uploaders[i],
                                    "Content-Length: 1000\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(uploads.back()->read_until("100 Continue\r\n\r\n"));
    uploads.back()->send("{");
  }
  int status = 0;
  EXPECT_TRUE(eventually([&] { return (status = fresh_me(token)) == 200; })) << status;
  // The refusals before it may have taken this second's log lines.
  EXPECT_EQ(stats().closed_for_room, 1u);
}

// An answer is held for a reader that does not take it only within the
// user's share of the answer budget: past it a request of that user is
// answered 503 (and logged), while another user is served.
TEST_F(SlowReaders, PrivateAnswersNotYetTakenAreBoundedPerUser) {
  backend::ServerOptions o;
  o.send_timeout = std::chrono::minutes(10);
  o.user_answer_share = 1 << 20;
  start(o);
  const std::string token = session("puller");
  const std::string other = session("other");
  store_records("puller", 6, 50'000);  // an answer of about 300 KB: three fit the share
  const std::string pull = with_token("GET", "/v1/sync?after=0&limit=1000", token);
  constexpr int kReaders = 8;
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<StalledReader>(port()));
    ASSERT_TRUE(readers.back()->send(pull));
  }
  ASSERT_TRUE(eventually([&] { return stats().answers_refused >= kReaders - 3; })) << stats().answers_refused;
  std::map<int, int> statuses;
  for (auto& r : readers) ++statuses[r->status()];
  EXPECT_EQ(statuses[200], 3);
  EXPECT_EQ(statuses[503], kReaders - 3);
  const auto s = stats();
  EXPECT_LE(s.largest_user_answer_bytes, std::size_t{1} << 20);
  EXPECT_GE(s.largest_user_answer_bytes, 3u * 6 * 50'000);
  EXPECT_EQ(fresh_me(other), 200);
  EXPECT_TRUE(logged({"127.0.0.1 cut refused", "its share of 1 MiB"}));
}

// A reader that keeps taking a little of an answer, too slowly to finish it
// within the answer's deadline, is cut at that deadline.
TEST_F(SlowReaders, AReaderCrawlingThroughAnAnswerIsCutAtItsDeadline) {
  backend::ServerOptions o;
  o.send_timeout = std::chrono::minutes(10);
  o.answer_timeout = 2s;
  // The deadline alone, without the answer's bytes' time.
  o.min_answer_rate = 0;
  start(o);
  const std::string token = session("crawler");
  store_records("crawler", 12, 50'000);  // about 600 KB: 15 s at the pace below
  StalledReader reader(port());
  ASSERT_TRUE(reader.send(with_token("GET", "/v1/sync?after=0&limit=1000", token)));
  std::size_t taken = 0;
  bool ended = false;
  while (!ended && taken < 12 * 50'000) {
    const ssize_t n = reader.read_some(4096);
    ended = n <= 0;
    if (n > 0) taken += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << taken << " bytes taken";
  EXPECT_LT(taken, 12u * 50'000);
  EXPECT_TRUE(logged({"127.0.0.1 cut answer-timeout", "2 s"}));
}

// Handlers run on workers, not on the threads that read and write, and one
// token's requests take at most a quarter of the workers: while eight of one
// user's requests are held inside their handler, with a single I/O thread,
// another user's small request is answered.
TEST_F(Hostile, AnotherUsersSmallRequestIsAnsweredWhileHandlersAreHeld) {
  auto gate = std::make_shared<HeldGate>();
  backend::ServerOptions o;
  o.threads = 1;
  o.workers = 8;
  start(o, [gate](backend::Backend& b) { HeldGate::add_route(b, gate, "GET", json{{"held", true}}); });
  const std::string token = session("busy");
  const std::string other = session("other");
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send(with_token("GET", "/v1/test/held", token));
  }
  ASSERT_TRUE(gate->wait_entered(2));
  const int status = fresh_me(other);
  {
    std::lock_guard l(gate->m);
    EXPECT_EQ(gate->entered, 2) << "one token's requests hold at most a quarter of the workers";
  }
  gate->release();
  EXPECT_EQ(status, 200);
  for (auto& c : held) EXPECT_EQ(c->status(), 200);
}

// Lines about malformed requests share the limit of the lines about cut and
// refused connections, give their reason (an overlong chunk line here), and
// write no access line of their own; those left out are counted by a line of
// their own within the second, with no later cut to carry it.
TEST_F(Hostile, MalformedRequestLinesShareTheLimitAndTheLeftOutAreCounted) {
  start();
  const std::string overlong = "POST /v1/auth/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                               std::string(8 * 1024, 'a');
  constexpr int kFlood = 60;
  for (int i = 0; i < kFlood; ++i) {
    RawConnection c(port());
    c.send(overlong);
    EXPECT_EQ(c.status(), 400);
  }
  const std::regex left_out(R"((\d+) more (?:lines about|cut before))");
  auto accounted = [&](std::size_t* lines) {
    std::size_t logged_lines = 0, count = 0;
    for (const auto& line : log_lines()) {
      EXPECT_EQ(line.find(" - - 400 "), std::string::npos) << line;
      if (line.find("cut malformed: chunk size line or trailer over 4096 bytes; answered 400") != std::string::npos)
        ++logged_lines;
      std::smatch m;
      if (std::regex_search(line, m, left_out)) count += std::stoul(m[1]);
    }
    if (lines) *lines = logged_lines;
    return logged_lines + count;
  };
  EXPECT_TRUE(eventually([&] { return accounted(nullptr) == kFlood; })) << accounted(nullptr);
  std::size_t lines = 0;
  accounted(&lines);
  std::set<std::string> seconds;
  for (const auto& line : log_lines()) seconds.insert(line.substr(0, 20));
  EXPECT_LE(lines, 10 * (seconds.size() + 1));
}

}  // namespace
}  // namespace tandrel::testing
