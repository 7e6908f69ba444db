// The fairness rule alone, without sockets: who a client is, a budget's
// choice of who gives way, the order in which places are freed at the
// connection cap, and whose turn a free worker serves.
#include <gtest/gtest.h>

#include <list>
#include <map>

#include "backend/fairness.hpp"
#include "backend/workers.hpp"

namespace tandrel::backend {
namespace {

using namespace std::chrono_literals;

TEST(Principal, IsTheUserElseTheNetwork) {
  struct Case {
    const char* address;
    const char* principal;
  };
  const Case cases[] = {
      {"192.0.2.7", "n 192.0.2.7"},
      {"::ffff:192.0.2.7", "n 192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "n 2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "n 2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "n 2001:db8:1:3::/64"},
      {"-", "n -"},
  };
  for (const auto& c : cases) EXPECT_EQ(network_principal(c.address), c.principal) << c.address;
  EXPECT_EQ(user_principal("user-7"), "u user-7");
  EXPECT_NE(user_principal("192.0.2.7"), network_principal("192.0.2.7"));
}

TEST(Principal, TheSchemeWordsSpellingNamesTheSameToken) {
  for (const char* value : {"Bearer pl_abc", "bearer pl_abc", "BEARER pl_abc", "bEaReR   pl_abc", "Bearer\tpl_abc "})
    EXPECT_EQ(bearer_token(value), "pl_abc") << value;
  for (const char* value : {"", "Bearer", "Bearer ", "Bearerpl_abc", "Basic pl_abc", "Bear pl_abc"})
    EXPECT_EQ(bearer_token(value), "") << value;
}

// A use per owner; the tests name them by number.
Budget::Use use(int n) { return reinterpret_cast<Budget::Use>(static_cast<std::uintptr_t>(n) * 16); }

TEST(Budget, WhoGivesWayWhenFull) {
  struct Holding {
    std::string who;
    std::size_t n;
    bool kept = false;  // a write's room while its handler runs
  };
  struct Case {
    const char* what;
    std::vector<Holding> held;  // taken in this order, uses 1, 2, ...
    std::string asker;
    std::size_t n;
    bool ok;
    bool past_share;
    std::vector<int> cut;  // by the order they were taken
    bool asker_keeps = false;  // the asker takes the room of a write about to run
  };
  // A total of 100, shares of 40.
  const std::vector<Case> cases = {
      {"room left", {{"a", 30}}, "b", 20, true, false, {}},
      {"four holders fill it; a newcomer cuts the oldest of the one holding most",
       {{"a", 25}, {"b", 25}, {"c", 20}, {"c", 10}, {"d", 20}},
       "e", 10, true, false, {3}},
      {"a newcomer's large use cuts oldest uses until it fits",
       {{"a", 10}, {"a", 10}, {"a", 10}, {"b", 35}, {"a", 10}, {"c", 25}},
       "e", 30, true, false, {1, 4}},
      {"past its own share the asker is refused", {{"a", 30}}, "a", 20, false, true, {}},
      {"larger than a share is refused", {}, "a", 41, false, true, {}},
      {"no one holds more than the asker would: refused",
       {{"a", 25}, {"b", 25}, {"c", 25}, {"d", 25}},
       "d", 5, false, false, {}},
      {"a newcomer is served among equal holders", {{"a", 25}, {"b", 25}, {"c", 25}, {"d", 25}}, "e", 25, true,
       false, {1}},
      {"one holding some is not served from one holding less than it would",
       {{"a", 36}, {"b", 36}, {"e", 28}}, "e", 10, false, false, {}},
      {"among equals the oldest use goes", {{"b", 30}, {"c", 35}, {"a", 35}}, "e", 30, true, false, {2}},
      {"a write's room past its client's share is refused before it runs", {{"a", 30}}, "a", 20, false, true, {},
       true},
      {"a write's room is made like any use's, from the answers of whoever holds most",
       {{"a", 40}, {"b", 35}, {"c", 25}}, "d", 30, true, false, {1}, true},
      {"a write's room is refused when no one holds more than its client would",
       {{"a", 35}, {"b", 35}, {"c", 30}}, "c", 10, false, false, {}, true},
      {"a write being run is not cut; the unread answers of its client are",
       {{"a", 30, true}, {"a", 10}, {"b", 40}}, "e", 35, true, false, {2, 3}},
      {"writes being run alone fill it: refused", {{"a", 40, true}, {"b", 40, true}, {"c", 20, true}}, "e", 10, false,
       false, {}},
  };
  for (const auto& c : cases) {
    Budget b(100, 40);
    int n = 0;
    for (const auto& h : c.held) ASSERT_TRUE(b.take(h.who, use(++n), h.n, false, h.kept).ok) << c.what;
    const std::size_t before = b.held();
    auto taken = b.take(c.asker, use(99), c.n, false, c.asker_keeps);
    EXPECT_EQ(taken.ok, c.ok) << c.what;
    EXPECT_EQ(taken.past_share, c.past_share) << c.what;
    std::vector<Budget::Use> cut;
    for (int i : c.cut) cut.push_back(use(i));
    EXPECT_EQ(taken.cut, cut) << c.what;
    EXPECT_LE(b.held(), 100u) << c.what;
    if (!c.ok) EXPECT_EQ(b.held(), before) << c.what;
    for (auto u : taken.cut) EXPECT_FALSE(b.holds(u)) << c.what;
    // The largest holding is kept count of as uses come and go and are cut.
    auto largest_held = [&] {
      std::size_t most = b.held_by(c.asker);
      for (const auto& h : c.held) most = std::max(most, b.held_by(h.who));
      return most;
    };
    EXPECT_EQ(b.largest(), largest_held()) << c.what;
    for (int i = 1; i <= n; ++i) {
      b.give(use(i));
      EXPECT_EQ(b.largest(), largest_held()) << c.what << ", use " << i << " given back";
    }
    b.give(use(99));
    EXPECT_EQ(b.largest(), 0u) << c.what;
  }
}

TEST(Budget, CutUsesAreGoneAndForcedUsesAlwaysFit) {
  Budget b(100, 0);
  EXPECT_EQ(b.share(), 25u);
  ASSERT_TRUE(b.take("a", use(1), 25).ok);
  ASSERT_TRUE(b.take("b", use(2), 25).ok);
  ASSERT_TRUE(b.take("c", use(3), 25).ok);
  ASSERT_TRUE(b.take("d", use(4), 25).ok);
  EXPECT_TRUE(b.full_for("a"));
  EXPECT_FALSE(b.full_for("e"));
  // Past the total and the share: small answers and changes already made.
  auto forced = b.take("a", use(5), 30, true);
  EXPECT_TRUE(forced.ok);
  EXPECT_TRUE(forced.cut.empty());
  EXPECT_EQ(b.held(), 130u);
  EXPECT_EQ(b.held_by("a"), 55u);
  EXPECT_EQ(b.largest(), 55u);
  // "a" holds most: its oldest goes first.
  auto taken = b.take("e", use(6), 20);
  ASSERT_TRUE(taken.ok);
  EXPECT_EQ(taken.cut, (std::vector<Budget::Use>{use(1), use(5)}));
  // A cut use given back by its owner later changes nothing.
  b.give(use(1));
  EXPECT_EQ(b.held(), 95u);
  b.give(use(6));
  EXPECT_EQ(b.held_by("e"), 0u);
  EXPECT_EQ(b.giving_way("e", 1), use(2));
  EXPECT_EQ(b.giving_way("b", 25), std::nullopt);
  // A use kept (a change being made) is never cut, though its holder holds most.
  ASSERT_TRUE(b.take("a", use(7), 30, true, true).ok);
  auto kept = b.take("f", use(8), 20);
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.cut, (std::vector<Budget::Use>{use(2)}));
  EXPECT_TRUE(b.holds(use(7)));
  EXPECT_EQ(b.giving_way("f", 1), use(3));
}

TEST(RoomOrder, WhichPlaceIsFreedFirst) {
  const auto now = std::chrono::steady_clock::now();
  struct Entry {
    Place place;
    std::chrono::milliseconds age;
    std::string who;  // the principal of a request in progress
    bool signed_in = true;
    std::size_t body_got = 1'000'000;
    bool sent = false;  // bytes of a request wait unread
    std::string network = "";  // its peer's network; empty: one of its own
    bool running_write = false;  // a write whose handler runs: kept
  };
  struct Case {
    const char* what;
    std::vector<Entry> places;  // each kind oldest first
    int freed;                  // index into places, -1 for none
  };
  const std::vector<Case> cases = {
      {"nothing to free", {}, -1},
      {"on its way out first", {{Place::idle, 1s, ""}, {Place::draining, 0ms, ""}}, 1},
      {"a settled idle before a body without a session",
       {{Place::body, 5s, "n a", false}, {Place::idle, 600ms, ""}}, 1},
      {"a body without a session before a slow one",
       {{Place::body, 5s, "u a", true, 10}, {Place::body, 1s, "n b", false}}, 1},
      {"a slow body before a slow head", {{Place::head, 5s, ""}, {Place::body, 5s, "u a", true, 10}}, 1},
      {"a body keeping pace is kept", {{Place::body, 5s, "u a", true, 10'000}, {Place::head, 3s, ""}}, 1},
      {"a slow head before one that has sent nothing", {{Place::idle, 100ms, ""}, {Place::head, 3s, ""}}, 1},
      {"one that has sent nothing before a head arriving at a normal pace",
       {{Place::head, 300ms, ""}, {Place::idle, 10ms, ""}}, 1},
      {"one with a request waiting unread outlasts a head arriving",
       {{Place::idle, 900ms, "", true, 0, true}, {Place::head, 300ms, ""}, {Place::idle, 10ms, "", true, 0, true}}, 1},
      {"the client holding most requests before a head arriving at a normal pace",
       {{Place::busy, 5s, "u a"}, {Place::busy, 4s, "u a"}, {Place::head, 300ms, ""}}, 0},
      {"a head arriving at a normal pace when every client holds one request",
       {{Place::busy, 5s, "u a"}, {Place::busy, 4s, "u b"}, {Place::head, 300ms, ""}}, 2},
      {"the oldest request of the client holding most",
       {{Place::busy, 9s, "u a"}, {Place::busy, 8s, "u b"}, {Place::busy, 7s, "u b"}, {Place::body, 1s, "u b"}},
       1},
      {"one request each: none", {{Place::busy, 9s, "u a"}, {Place::body, 8s, "u b"}}, -1},
      {"a network holding most gives way too", {{Place::busy, 9s, "u a"}, {Place::busy, 8s, "n 192.0.2.1"},
       {Place::busy, 7s, "n 192.0.2.1"}}, 1},
      {"one just connected that has sent nothing outlasts the requests of a client holding most",
       {{Place::busy, 5s, "u a"}, {Place::body, 4s, "u a"}, {Place::idle, 10ms, ""}}, 0},
      {"but not when its network holds several that have sent nothing",
       {{Place::busy, 5s, "u a"}, {Place::busy, 4s, "u a"}, {Place::idle, 30ms, "", true, 0, false, "n 192.0.2.7"},
        {Place::idle, 20ms, "", true, 0, true, "n 192.0.2.7"}, {Place::idle, 10ms, "", true, 0, false, "n 192.0.2.7"}},
       2},
      {"a write being run keeps its place; the client's other requests give way",
       {{Place::busy, 9s, "u a", true, 0, false, "", true}, {Place::busy, 8s, "u a"}, {Place::busy, 7s, "u b"}}, 1},
      {"only writes being run: none",
       {{Place::busy, 9s, "u a", true, 0, false, "", true}, {Place::busy, 8s, "u a", true, 0, false, "", true}}, -1},
      {"nor when it holds fewer than the client holding most holds requests",
       {{Place::busy, 5s, "u a"}, {Place::busy, 4s, "u a"}, {Place::body, 3s, "u a"},
        {Place::idle, 20ms, "", true, 0, false, "n 192.0.2.7"}, {Place::idle, 10ms, "", true, 0, false, "n 192.0.2.7"}},
       0},
  };
  RoomRules rules;
  rules.has_sent = [](const Holding& h) { return h.fd == 1; };
  for (const auto& c : cases) {
    std::list<Holding> holdings;
    PlaceLists lists;
    Budget in_progress(100, 0), waiting(100, 0);
    // Places in progress are counted in the order they were taken: oldest first.
    std::vector<std::pair<std::chrono::milliseconds, const Holding*>> by_age;
    std::map<const Holding*, int> index;
    int i = 0;
    for (const auto& e : c.places) {
      auto& h = holdings.emplace_back();
      h.owner = &h;
      h.place = e.place;
      h.since = now - e.age;
      h.signed_in = e.signed_in;
      h.body_got = e.body_got;
      h.fd = e.sent ? 1 : -1;
      h.network = e.network.empty() ? "n 198.51.100." + std::to_string(i) : e.network;
      if (e.place == Place::idle) waiting.take(h.network, &h, 1, true);
      lists[static_cast<int>(e.place)].push_back(&h);
      index[&h] = i++;
      if (backend::in_progress(e.place)) by_age.emplace_back(e.age, &h);
    }
    std::stable_sort(by_age.begin(), by_age.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto [age, h] : by_age)
      in_progress.take(c.places[index[h]].who, h, 1, true, c.places[index[h]].running_write);
    auto choice = choose_room(lists, in_progress, waiting, rules, now);
    EXPECT_EQ(choice.holding ? index[choice.holding] : -1, c.freed) << c.what << ": " << choice.why;
  }
}

TEST(WorkerTurns, AFreeThreadGoesToTheClientRunningFewest) {
  struct Case {
    const char* what;
    std::list<std::string> waiting;
    std::map<std::string, std::size_t> running;
    std::string turn;
  };
  const std::vector<Case> cases = {
      {"the first in line among equals", {"a", "b"}, {}, "a"},
      {"the one running nothing", {"a", "b", "c"}, {{"a", 2}, {"b", 1}}, "c"},
      {"the one running fewer", {"a", "b"}, {{"a", 2}, {"b", 1}}, "b"},
  };
  for (const auto& c : cases) {
    const std::string* turn = Workers::next_turn(c.waiting, [&](const std::string& k) {
      auto it = c.running.find(k);
      return it == c.running.end() ? std::size_t{0} : it->second;
    });
    ASSERT_NE(turn, nullptr) << c.what;
    EXPECT_EQ(*turn, c.turn) << c.what;
  }
  EXPECT_EQ(Workers::next_turn({}, [](const std::string&) { return std::size_t{0}; }), nullptr);
}

// The last free thread is kept for a key running nothing: two keys each
// running a job leave it to a third, though their next jobs wait.
TEST(WorkerTurns, TheLastFreeThreadGoesToAKeyRunningNothing) {
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool open = false, other_ran = false;
  int held_when_other_ran = -1;
  {
    Workers w;
    w.start(3, 2);
    for (const char* key : {"a", "b", "a", "b"})
      w.post(key, [&] {
        std::unique_lock l(m);
        ++held;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
      });
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return held >= 2; });
    }
    w.post("c", [&] {
      std::lock_guard l(m);
      other_ran = true;
      held_when_other_ran = held;
      cv.notify_all();
    });
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return other_ran; }));
    EXPECT_EQ(held_when_other_ran, 2);
    open = true;
    cv.notify_all();
    // The waiting jobs run once threads are free again.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return held == 4; }));
    l.unlock();
    w.stop();
  }
}

// A key with a crowd of requests waiting does not take the last free thread
// even while it runs nothing: that thread waits for a key asking little.
TEST(WorkerTurns, TheLastFreeThreadSkipsAKeyWithACrowdWaiting) {
  std::mutex m;
  std::condition_variable cv;
  int held = 0, crowd_ran = 0;
  bool open = false, b_open = false, other_ran = false;
  int crowd_when_other_ran = -1;
  {
    Workers w;
    w.start(3, 2);
    auto hold = [&](bool& gate) {
      return [&] {
        std::unique_lock l(m);
        ++held;
        cv.notify_all();
        cv.wait(l, [&] { return gate; });
      };
    };
    // "a" takes two threads, then "b", running nothing, the last.
    w.post("a", hold(open));
    w.post("a", hold(open));
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return held == 2; });
    }
    w.post("b", hold(b_open));
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return held == 3; });
    }
    // Every thread is busy while the crowd and the newcomer line up.
    for (int i = 0; i < 5; ++i)
      w.post("crowd", [&] {
        std::lock_guard l(m);
        ++crowd_ran;
        cv.notify_all();
      });
    w.post("c", [&] {
      std::lock_guard l(m);
      other_ran = true;
      crowd_when_other_ran = crowd_ran;
      cv.notify_all();
    });
    std::unique_lock l(m);
    b_open = true;  // one thread free again, the last while "a" holds two
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return other_ran; }));
    EXPECT_EQ(crowd_when_other_ran, 0);
    open = true;
    cv.notify_all();
    // The crowd runs once threads are free again.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return crowd_ran == 5; }));
    l.unlock();
    w.stop();
  }
}

// The pool itself: one key's jobs beyond its part wait while another key's
// job runs.
TEST(WorkerTurns, OneKeyNeverHoldsEveryThread) {
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  bool open = false, other_ran = false;
  {
    Workers w;
    w.start(4, 1);
    for (int i = 0; i < 4; ++i)
      w.post("hog", [&] {
        std::unique_lock l(m);
        ++held;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
      });
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return held >= 1; });
    }
    w.post("other", [&] {
      std::lock_guard l(m);
      other_ran = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return other_ran; });
    EXPECT_EQ(held, 1);
    open = true;
    cv.notify_all();
    l.unlock();
    cv.notify_all();
    {
      std::unique_lock l2(m);
      cv.wait(l2, [&] { return held == 4; });
    }
    w.stop();
  }
  EXPECT_TRUE(other_ran);
}

}  // namespace
}  // namespace tandrel::backend
