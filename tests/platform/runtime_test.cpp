/*
 * Exercises the worker and blocking pools, the hop to a main thread and the coroutine mutex from
 * an ordinary test thread. Coroutines are spawned on the runtime's workers while the test thread
 * waits on a future for the result. The main-thread test supplies its own queue-draining thread as
 * the post target. The mutex tests take the lock on the test thread first, so that contention is
 * certain before anything is released.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace tandrel {
namespace {

template <class T>
T run_task(Runtime& rt, Task<T> task) {
  // The completion handler refers to this local promise, so get() has to block here until a result
  // or an exception is stored. Calling this from a worker would tie up the thread the task may
  // need.
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(rt.workers(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(value));
  });
  return future.get();
}

Task<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, RunBlockingRunsOnTheBlockingPoolAndResumesOnAWorker) {
  Runtime rt(2, 2);
  std::thread::id blocking_thread, resumed_thread;
  // The closure is a temporary, but it lives to the end of this full expression, and run_task
  // blocks within it, so the captures stay valid while the coroutine is suspended.
  int value = run_task(rt, [&]() -> Task<int> {
    int v = co_await run_blocking(rt, [&] {
      blocking_thread = std::this_thread::get_id();
      return 41;
    });
    resumed_thread = std::this_thread::get_id();
    co_return v + 1;
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(blocking_thread, resumed_thread);
}

TEST(Runtime, RunBlockingPassesExceptionsToTheAwaiter) {
  Runtime rt(1, 1);
  bool caught = run_task(rt, [&]() -> Task<bool> {
    try {
      // The int return type is spelled out because a body that only throws would be deduced as
      // void.
      co_await run_blocking(rt, []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom";
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

// A stand-in main loop: a thread draining a queue, as a shell's main thread does.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    // An empty function is the stop marker. The queue is first in, first out, so work posted
    // earlier still runs before the join.
    post({});
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard g(m_);
    q_.push_back(std::move(fn));
    cv_.notify_one();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      if (!fn) return;
      // Called with the mutex released, so the function may itself post without deadlocking.
      fn();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  // Declared last: the thread starts in the constructor and uses the mutex, condition variable and
  // queue at once, so they must be built before it.
  std::thread thread_;
};

TEST(Runtime, OnMainRunsOnTheMainThreadAndAnswersBack) {
  Runtime rt(2, 1);
  MainLoop loop;
  auto post = [&](std::function<void()> fn) { loop.post(std::move(fn)); };
  std::thread::id ran_on;
  std::string answer = run_task(rt, [&]() -> Task<std::string> {
    auto s = co_await on_main(post, [&] {
      ran_on = std::this_thread::get_id();
      return std::string("from main");
    });
    co_await on_main(post, [] {});  // void form
    co_return s;
  }());
  EXPECT_EQ(answer, "from main");
  EXPECT_EQ(ran_on, loop.id());
}

TEST(AsyncMutex, WaitersAreServedFirstInFirstOutAndNeverOverlap) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  std::mutex order_m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::promise<void> all_done;
  std::atomic<int> remaining{5};

  // Waits (bounded) until `n` tasks are queued on the mutex.
  auto queued = [&](std::size_t n) {
    for (int i = 0; i < 60000 && mutex.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return mutex.waiting() == n;
  };

  // The first holder keeps the lock until every waiter has queued in a known order.
  ASSERT_TRUE(mutex.try_lock_now());
  // Adopts the lock already taken by try_lock_now; it does not acquire a second time.
  AsyncMutex::Lock first(&mutex);

  // A named closure: a coroutine lambda reaches its captures through the
  // closure object, so a temporary one would dangle once suspended.
  auto waiter = [&](int i) -> Task<void> {
    auto lock = co_await mutex.lock();
    // fetch_add returns the count before the increment, so anything but 0 means another waiter is
    // still inside.
    if (inside.fetch_add(1) != 0) overlap = true;
    {
      std::lock_guard g(order_m);
      order.push_back(i);
    }
    co_await sleep_ms(2);
    // Leaves the count before unlocking; the other way round, the next waiter could enter, see 1
    // and report a false overlap.
    inside.fetch_sub(1);
    lock.unlock();
    // The unlock comes before the countdown, so the mutex is already free when the fifth task,
    // which sees 1, wakes the test thread.
    if (remaining.fetch_sub(1) == 1) all_done.set_value();
  };
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(rt.workers(), waiter(i), asio::detached);
    // Waiting for each task to queue before spawning the next fixes the order; with four workers,
    // tasks spawned together could reach lock() in any order.
    ASSERT_TRUE(queued(i + 1)) << "waiter " << i << " never queued";
  }
  first.unlock();
  all_done.get_future().wait();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, TryLockNowRefusesWhileHeld) {
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock_now());
  EXPECT_FALSE(mutex.try_lock_now());
  AsyncMutex::Lock adopt(&mutex);
  adopt.unlock();
  EXPECT_TRUE(mutex.try_lock_now());
}

}  // namespace
}  // namespace tandrel
