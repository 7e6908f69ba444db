// Threads for handlers. Jobs are queued per principal; a principal runs at
// most `per_key` jobs at once, and a free thread goes to the waiting
// principal running fewest (the longest waiting among equals), so one
// client's many slow requests never hold every thread while another waits.
// The last free thread is kept for a principal running nothing: a handler
// is not cut short, so a newcomer would otherwise wait for a whole one when
// a few clients each run their part.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tandrel::backend {

class Workers {
 public:
  ~Workers() { stop(); }
  void start(std::size_t threads, std::size_t per_key);
  void post(const std::string& key, std::function<void()> job);
  // Joins the threads; jobs not begun are dropped (outside the lock: a job
  // may hold what takes other locks when it goes).
  void stop();

  // The waiting key a free thread serves: the one running fewest, the
  // longest waiting among equals. `running` per key, `waiting` in line order.
  static const std::string* next_turn(const std::list<std::string>& waiting,
                                      const std::function<std::size_t(const std::string&)>& running);

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool ready = false;  // on ready_
  };
  void run();
  void ready_locked(const std::string& key, Queue& q);
  // The waiting key this free thread may serve now; none when only keys
  // already running something wait and this is the last free thread.
  const std::string* turn_locked();

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Queue> keys_;
  std::list<std::string> ready_;  // keys with a job and room to run it, in line order
  std::vector<std::thread> threads_;
  std::size_t count_ = 0;  // threads started
  std::size_t busy_ = 0;   // threads running a job
  std::size_t per_key_ = 1;
  bool stopping_ = false;
};

}  // namespace tandrel::backend
