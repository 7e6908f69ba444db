// The asynchronous run time: worker threads for request tasks, a blocking pool,
// an asynchronous FIFO mutex, and hops to the shell's main thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandrel {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  Runtime(std::size_t workers = 4, std::size_t blocking = 8);
  ~Runtime();
  asio::any_io_executor executor() { return workers_.get_executor(); }
  asio::thread_pool& workers() { return workers_; }
  asio::thread_pool& blocking() { return blocking_; }
  // Starts a detached task on the workers.
  void spawn(Task<void> task);
  void stop();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Runs fn() on the blocking pool and resumes the caller on its own executor with the result.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(Runtime& rt, F fn);

// A FIFO asynchronous mutex over no data.
class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Lock& operator=(Lock&& o) noexcept;
    Lock(const Lock&) = delete;
    ~Lock() { unlock(); }
    void unlock();

   private:
    AsyncMutex* m_ = nullptr;
  };
  Task<Lock> lock();
  bool try_lock_now();  // for tests and guards that must not wait
  bool locked() const;
  std::size_t waiting() const;  // tasks queued for the lock

 private:
  friend class Lock;
  void release();
  mutable std::mutex m_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Posts fn to the shell's main thread and resumes with its result.
// `post_main` is Shell::post_main of the running shell.
template <class F>
Task<std::invoke_result_t<F>> on_main(std::function<void(std::function<void()>)> post_main, F fn);

}  // namespace tandrel

#include "runtime_impl.hpp"
