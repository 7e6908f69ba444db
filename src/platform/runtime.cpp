#include "runtime.hpp"

namespace tandrel {

Runtime::Runtime(std::size_t workers, std::size_t blocking) : workers_(workers), blocking_(blocking) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) { asio::co_spawn(workers_, std::move(task), asio::detached); }

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Lock::unlock() {
  if (m_) {
    auto* m = m_;
    m_ = nullptr;
    m->release();
  }
}

bool AsyncMutex::try_lock_now() {
  std::lock_guard g(m_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool AsyncMutex::locked() const {
  std::lock_guard g(m_);
  return held_;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard g(m_);
  return waiters_.size();
}

void AsyncMutex::release() {
  std::function<void()> next;
  {
    std::lock_guard g(m_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter (FIFO, no barging).
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

Task<AsyncMutex::Lock> AsyncMutex::lock() {
  {
    std::lock_guard g(m_);
    if (!held_) {
      held_ = true;
      co_return Lock(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared, work = std::move(work)]() mutable {
          auto ex = work.get_executor();
          asio::post(ex, [shared]() mutable { std::move(*shared)(); });
        };
        std::unique_lock g(m_);
        if (!held_) {
          held_ = true;
          g.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::function<void()>(std::move(resume)));
      },
      asio::use_awaitable);
  co_return Lock(this);
}

}  // namespace tandrel
