// Threads for handlers, in two lanes: reads and the work of judging heads in
// the shared lane, and handlers of requests that may change something in the
// writes lane. A change waits for the one database writer; in a lane of its
// own that wait never holds a thread a read needs, so a flood of sign-in
// starts (or of any write) queues behind the writer and not in front of
// another client's read.
//
// In each lane jobs are queued per principal; a principal runs at most
// `per_key` jobs at once, and a free thread goes to the waiting principal
// running fewest (the longest waiting among equals), so one client's many
// slow requests never hold every thread while another waits. The last free
// thread is kept for a principal running nothing and asking no more than its
// part at once: a handler is not cut short, so a newcomer would otherwise
// wait for a whole one when a few clients each run their part, or when
// several each open a crowd of requests at the same moment.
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

enum class Lane { shared, writes };

class Workers {
 public:
  ~Workers() { stop(); }
  // `threads` in the shared lane, `write_threads` in the writes lane (0: a
  // quarter of `threads`, at least 2: one on the writer, one readying the
  // next change meanwhile).
  void start(std::size_t threads, std::size_t per_key, std::size_t write_threads = 0);
  void post(const std::string& key, std::function<void()> job, Lane lane = Lane::shared);
  // Joins the threads; jobs not begun are dropped (outside the lock: a job
  // may hold what takes other locks when it goes).
  void stop();

  // The waiting key a free thread serves: the one running fewest, the
  // longest waiting among equals. `running` per key, `waiting` in line order.
  static const std::string* next_turn(const std::list<std::string>& waiting,
                                      const std::function<std::size_t(const std::string&)>& running);

 private:
  class Pool {
   public:
    void start(std::size_t threads, std::size_t per_key);
    void post(const std::string& key, std::function<void()> job);
    void stop();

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

  Pool shared_, writes_;
};

}  // namespace tandrel::backend
