// The test shell: the Shell the harness and the back-end tests run on. It owns
// a main-thread loop of its own, keeps windows by label with their URL, title,
// size, hooks and cookie store, and reports every operation the back end
// performs and every event it sends as one JSON object to an observer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace tandrel::fakes {

class TestShell : public Shell {
 public:
  // Receives {"shell":...} and {"event":...} objects, on the main thread.
  using Observer = std::function<void(const json& line)>;

  struct Window {
    WindowSpec spec;
    std::string url;
    std::string title;
    bool hidden = false;
    bool holds_close = false;  // its page refuses close requests
    std::vector<Cookie> cookies;
    std::deque<std::optional<std::vector<Cookie>>> cookie_reads;
    std::function<bool(const std::string&)> filter;
    std::function<void(const std::string&)> load_hook;
    std::function<bool(const std::string&)> new_window;
    std::vector<std::function<void()>> destroyed;
  };

  TestShell(std::string data_dir, std::string downloads_dir);
  ~TestShell() override;

  void set_observer(Observer observer);
  // Stops the loop; queued jobs that have not run are dropped.
  void stop();
  bool on_main_thread() const;
  // Runs fn on the main thread and waits for it (from any other thread).
  template <class F>
  auto run_main(F fn) -> decltype(fn());

  // Opens a window without reporting it (the windows the shell itself creates).
  void add_window(const WindowSpec& spec);

  // Plays the user or the web view; main thread only.
  // A navigation: the filter decides; an allowed one finishes loading (hook).
  bool user_navigate(const std::string& label, const std::string& url);
  // A finished load at url (the current URL when empty): only the load hook.
  bool load_finished(const std::string& label, const std::string& url);
  // The user closes the window: destroyed unless its page holds the close back.
  bool user_close(const std::string& label);
  bool user_destroy(const std::string& label);
  // A page's request for a new window; answers whether the handler allowed it.
  std::optional<bool> new_window_request(const std::string& label, const std::string& url);
  bool set_cookie_store(const std::string& label, std::vector<Cookie> cookies);
  // Scripted answers for the window's next cookie reads, one per read (none:
  // that read fails); once they are used up, reads answer the cookie store.
  bool queue_cookie_reads(const std::string& label, std::vector<std::optional<std::vector<Cookie>>> reads);
  bool set_holds_close(const std::string& label, bool hold);
  void set_launch_result(bool ok);
  // The Downloads lookup throws this (a library's English text, say) instead
  // of answering; none: it answers again.
  void set_downloads_dir_throws(std::optional<std::string> what);
  std::optional<Window> window(const std::string& label) const;

  // Shell
  void post_main(std::function<void()> fn) override;
  Status create_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  void focus(const std::string& label) override;
  void unminimise(const std::string& label) override;
  void hide(const std::string& label) override;
  void set_title(const std::string& label, const std::string& title) override;
  void close_request(const std::string& label) override;
  void destroy(const std::string& label) override;
  void navigate(const std::string& label, const std::string& url) override;
  std::optional<std::string> current_url(const std::string& label) const override;
  void set_navigation_filter(const std::string& label, std::function<bool(const std::string& url)> filter) override;
  void set_load_hook(const std::string& label, std::function<void(const std::string& url)> hook) override;
  void set_new_window_handler(const std::string& label, std::function<bool(const std::string& url)> handler) override;
  void on_destroyed(const std::string& label, std::function<void()> listener) override;
  void set_cookies(const std::string& label, std::vector<Cookie> cookies, std::function<void(Status)> done) override;
  void read_cookies(const std::string& label, std::function<void(Result<std::vector<Cookie>>)> done) override;
  void emit(const std::string& label, const std::string& event, const json& payload) override;
  void emit_all(const std::string& event, const json& payload) override;
  void emit_text(const std::string& label, const std::string& event, const std::string& payload_text) override;
  Result<std::string> data_dir() const override;
  Result<std::string> downloads_dir() const override;
  bool launch(const std::string& uri) override;
  bool spawn_program(const std::vector<std::string>& argv) override;

  static json cookie_json(const Cookie& c);
  static Result<Cookie> cookie_from_json(const json& j);

 private:
  void loop();
  void report(json line);
  // Filter, then (when allowed) the new URL and the load hook.
  bool run_navigation(const std::string& label, const std::string& url);
  void remove_window(const std::string& label);

  std::string data_dir_;
  std::string downloads_dir_;
  std::optional<std::string> downloads_throw_;

  // Windows are touched on the main thread only; the mutex covers the odd
  // read from a test thread.
  mutable std::mutex windows_mutex_;
  std::map<std::string, Window> windows_;
  bool launch_ok_ = true;

  std::mutex observer_mutex_;
  Observer observer_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

template <class F>
auto TestShell::run_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  post_main([&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.emplace(true);
      } else {
        out.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard g(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock g(m);
  cv.wait(g, [&] { return done; });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

}  // namespace tandrel::fakes
