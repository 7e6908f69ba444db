// The two lanes of the handler threads: changes waiting (for the database
// writer) in theirs never hold a thread a read needs, and the other way
// round.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "backend/workers.hpp"

namespace tandrel::backend {
namespace {

// Jobs that hold their thread until let go, counting themselves in.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int held = 0, ran = 0;
  bool open = false;
  std::function<void()> hold() {
    return [this] {
      std::unique_lock l(m);
      ++held;
      cv.notify_all();
      cv.wait(l, [this] { return open; });
    };
  }
  std::function<void()> mark() {
    return [this] {
      std::lock_guard l(m);
      ++ran;
      cv.notify_all();
    };
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), done);
  }
  void let_go() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerLanes, EachLaneServesWhileTheOtherIsFull) {
  const struct {
    const char* name;
    Lane held, other;
  } cases[] = {
      {"changes waiting in their lane from many clients; a read still runs", Lane::writes, Lane::shared},
      {"reads holding every shared thread; a change still runs", Lane::shared, Lane::writes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Workers w;
    w.start(4, 1, 2);
    // More waiting clients than either lane has threads, each asking once.
    constexpr int kClients = 12;
    for (int i = 0; i < kClients; ++i) w.post("n 192.0.2." + std::to_string(i), gate.hold(), c.held);
    const int lane_threads = c.held == Lane::writes ? 2 : 4;
    ASSERT_TRUE(gate.wait_for([&] { return gate.held == lane_threads; }));
    w.post("u another", gate.mark(), c.other);
    EXPECT_TRUE(gate.wait_for([&] { return gate.ran == 1; }));
    {
      std::lock_guard l(gate.m);
      // Nothing of the full lane ran on the other lane's threads.
      EXPECT_EQ(gate.held, lane_threads);
    }
    gate.let_go();
    EXPECT_TRUE(gate.wait_for([&] { return gate.held == kClients; }));
    w.stop();
  }
}

}  // namespace
}  // namespace tandrel::backend
