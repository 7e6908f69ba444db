#include "workers.hpp"

#include <algorithm>

namespace tandrel::backend {

void Workers::start(std::size_t threads, std::size_t per_key, std::size_t write_threads) {
  threads = std::max<std::size_t>(threads, 1);
  shared_.start(threads, per_key);
  // Changes share one writer: more threads here would only wait for it.
  writes_.start(write_threads ? write_threads : std::max<std::size_t>(threads / 4, 2), 1);
}

void Workers::post(const std::string& key, std::function<void()> job, Lane lane) {
  (lane == Lane::writes ? writes_ : shared_).post(key, std::move(job));
}

void Workers::stop() {
  shared_.stop();
  writes_.stop();
}

void Workers::Pool::start(std::size_t threads, std::size_t per_key) {
  per_key_ = std::max<std::size_t>(per_key, 1);
  stopping_ = false;
  count_ = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < count_; ++i) threads_.emplace_back([this] { run(); });
}

void Workers::Pool::ready_locked(const std::string& key, Queue& q) {
  if (q.ready || q.jobs.empty() || q.running >= per_key_) return;
  q.ready = true;
  ready_.push_back(key);
  cv_.notify_one();
}

void Workers::Pool::post(const std::string& key, std::function<void()> job) {
  std::lock_guard g(m_);
  if (stopping_) return;
  auto& q = keys_[key];
  q.jobs.push_back(std::move(job));
  ready_locked(key, q);
}

void Workers::Pool::stop() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::unordered_map<std::string, Queue> dropped;
  {
    std::lock_guard g(m_);
    dropped.swap(keys_);
    ready_.clear();
  }
}

const std::string* Workers::next_turn(const std::list<std::string>& waiting,
                                      const std::function<std::size_t(const std::string&)>& running) {
  const std::string* best = nullptr;
  std::size_t fewest = 0;
  for (const auto& key : waiting) {
    const std::size_t n = running(key);
    if (!best || n < fewest) best = &key, fewest = n;
    if (fewest == 0) break;
  }
  return best;
}

const std::string* Workers::Pool::turn_locked() {
  const std::string* turn = next_turn(ready_, [this](const std::string& k) { return keys_[k].running; });
  if (!turn || count_ - busy_ >= 2) return turn;
  // The last free thread: only for a key running nothing that asks little at
  // once. A client that opened a crowd of requests in one go is not the
  // newcomer this thread waits for, even before its first one runs.
  for (const auto& key : ready_) {
    const auto& q = keys_[key];
    if (q.running == 0 && q.jobs.size() <= per_key_) return &key;
  }
  return nullptr;
}

void Workers::Pool::run() {
  std::unique_lock lock(m_);
  for (;;) {
    const std::string* turn = nullptr;
    cv_.wait(lock, [&] { return stopping_ || (turn = turn_locked()) != nullptr; });
    if (stopping_) return;
    auto at = std::find_if(ready_.begin(), ready_.end(), [&](const std::string& k) { return &k == turn; });
    const std::string key = std::move(*at);
    ready_.erase(at);
    auto& q = keys_[key];
    q.ready = false;
    auto job = std::move(q.jobs.front());
    q.jobs.pop_front();
    ++q.running;
    ++busy_;
    // The key goes to the back of the line for its next job.
    ready_locked(key, q);
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --busy_;
    // A thread that waited as the last free one may serve now.
    cv_.notify_one();
    auto it = keys_.find(key);
    if (it == keys_.end()) continue;
    --it->second.running;
    ready_locked(key, it->second);
    if (it->second.jobs.empty() && it->second.running == 0) keys_.erase(it);
  }
}

}  // namespace tandrel::backend
