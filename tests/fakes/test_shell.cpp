/*
 * Stands in for a desktop shell without opening real windows: each window is a map entry under its
 * label, and a worker thread plays the main thread by running posted jobs in order. Many
 * operations describe themselves as JSON lines to the observer, while the user_ methods and
 * setters let a test act as the user or prepare outcomes. Window state, the job queue and the
 * observer each have their own mutex. Hooks, listeners and the observer are copied or moved out
 * under a lock and called after its release, so they can call back into the shell.
 */
#include "fakes/test_shell.hpp"

#include <stdexcept>

#include "core/action.hpp"

namespace tandrel::fakes {

TestShell::TestShell(std::string data_dir, std::string downloads_dir)
    : data_dir_(std::move(data_dir)), downloads_dir_(std::move(downloads_dir)) {
  thread_ = std::thread([this] { loop(); });
}

TestShell::~TestShell() { stop(); }

// Can be called repeatedly: after the first join or detach the thread is no longer joinable, so
// later calls just set the flag again.
void TestShell::stop() {
  {
    std::lock_guard g(queue_mutex_);
    stopping_ = true;
    queue_cv_.notify_all();
  }
  if (thread_.joinable()) {
    // A job may itself trigger the stop. A thread cannot join itself, so in that case it is
    // detached and the loop ends once the job returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// False on every thread once stop() has joined or detached, because the thread object then holds
// no id.
bool TestShell::on_main_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

void TestShell::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock g(queue_mutex_);
      queue_cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      // Checked before taking a job, so whatever is still queued at the stop is discarded without
      // running.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so a job can post further jobs; these wait their turn behind those already
    // queued.
    job();
  }
}

void TestShell::post_main(std::function<void()> fn) {
  std::lock_guard g(queue_mutex_);
  // After a stop the job is dropped silently, so a completion callback posted then is not called.
  if (stopping_) return;
  queue_.push_back(std::move(fn));
  queue_cv_.notify_one();
}

void TestShell::set_observer(Observer observer) {
  std::lock_guard g(observer_mutex_);
  observer_ = std::move(observer);
}

void TestShell::report(json line) {
  Observer o;
  {
    std::lock_guard g(observer_mutex_);
    o = observer_;
  }
  if (o) o(line);
}

// Registers a window without a report or duplicate check. An existing entry under the label is
// replaced along with its hooks, and its destroyed listeners are not called.
void TestShell::add_window(const WindowSpec& spec) {
  std::lock_guard g(windows_mutex_);
  Window w;
  w.spec = spec;
  w.url = spec.url;
  w.title = spec.title;
  windows_[spec.label] = std::move(w);
}

// The reporting counterpart of add_window: a taken label is refused with an error, and in that
// case no "open" line is sent.
Status TestShell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard g(windows_mutex_);
    if (windows_.count(spec.label)) return fail("a window labelled " + spec.label + " already exists");
  }
  add_window(spec);
  report({{"shell", "open"},
          {"label", spec.label},
          {"url", spec.url},
          {"title", spec.title},
          {"width", spec.width},
          {"height", spec.height},
          {"minWidth", spec.min_width},
          {"minHeight", spec.min_height},
          {"bridge", spec.bridge},
          {"ephemeral", spec.ephemeral}});
  return {};
}

bool TestShell::has_window(const std::string& label) const {
  std::lock_guard g(windows_mutex_);
  return windows_.count(label) > 0;
}

std::vector<std::string> TestShell::window_labels() const {
  std::lock_guard g(windows_mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Returns a copy, so later changes to the window do not show in it.
std::optional<TestShell::Window> TestShell::window(const std::string& label) const {
  std::lock_guard g(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Also makes a hidden window visible again. The line is reported even for an unknown label, as it
// is for hide().
void TestShell::focus(const std::string& label) {
  {
    std::lock_guard g(windows_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.hidden = false;
  }
  report({{"shell", "focus"}, {"label", label}});
}

void TestShell::unminimise(const std::string& label) { report({{"shell", "unminimise"}, {"label", label}}); }

void TestShell::hide(const std::string& label) {
  {
    std::lock_guard g(windows_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.hidden = true;
  }
  report({{"shell", "hide"}, {"label", label}});
}

void TestShell::set_title(const std::string& label, const std::string& title) {
  std::lock_guard g(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.title = title;
}

void TestShell::remove_window(const std::string& label) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Listeners are taken out before the entry is erased and run once it is gone, so a listener
    // asking has_window for this label gets false unless the window was added again. A second
    // removal finds nothing and calls nobody.
    listeners = std::move(it->second.destroyed);
    windows_.erase(it);
  }
  for (auto& l : listeners) l();
}

void TestShell::close_request(const std::string& label) {
  bool exists, holds = false;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    exists = it != windows_.end();
    if (exists) holds = it->second.holds_close;
  }
  // Reported whether or not the window exists. With holds_close set the window stays open, and
  // closing it is left to a later destroy().
  report({{"shell", "close-request"}, {"label", label}});
  // A page without a close hook lets the window go.
  if (exists && !holds) remove_window(label);
}

// Ignores holds_close, unlike close_request().
void TestShell::destroy(const std::string& label) {
  report({{"shell", "destroy"}, {"label", label}});
  remove_window(label);
}

// Returns whether the navigation was allowed, which is false for an unknown window. Without a
// filter every address is allowed.
bool TestShell::run_navigation(const std::string& label, const std::string& url) {
  std::function<bool(const std::string&)> filter;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    filter = it->second.filter;
  }
  bool allowed = !filter || filter(url);
  if (!allowed) return false;
  std::function<void(const std::string&)> hook;
  {
    // Looked up again because the filter ran unlocked and may have removed the window or changed
    // its hook.
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return true;  // the filter closed the window
    // Stored before the load hook runs, so a hook that reads current_url sees the new address.
    it->second.url = url;
    hook = it->second.load_hook;
  }
  if (hook) hook(url);
  return true;
}

void TestShell::navigate(const std::string& label, const std::string& url) {
  // Reported before the filter decides, so a refused navigation leaves a line too. user_navigate
  // takes the same path but sends no navigate line.
  report({{"shell", "navigate"}, {"label", label}, {"url", url}});
  run_navigation(label, url);
}

bool TestShell::user_navigate(const std::string& label, const std::string& url) {
  return run_navigation(label, url);
}

// Signals a finished load without asking the filter. An empty url keeps the window's current
// address and passes that to the hook; any other value replaces it first.
bool TestShell::load_finished(const std::string& label, const std::string& url) {
  std::function<void(const std::string&)> hook;
  std::string at;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    if (!url.empty()) it->second.url = url;
    at = it->second.url;
    hook = it->second.load_hook;
  }
  if (hook) hook(at);
  return true;
}

// True means the window closed; false covers both an unknown label and a window that holds its
// close.
bool TestShell::user_close(const std::string& label) {
  bool holds;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    holds = it->second.holds_close;
  }
  if (!holds) remove_window(label);
  return !holds;
}

bool TestShell::user_destroy(const std::string& label) {
  if (!has_window(label)) return false;
  remove_window(label);
  return true;
}

// Three outcomes: nullopt for an unknown window, otherwise the handler's answer, or false when
// there is no handler.
std::optional<bool> TestShell::new_window_request(const std::string& label, const std::string& url) {
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    handler = it->second.new_window;
  }
  // Without a handler the shell refuses too: it never opens windows itself.
  return handler ? handler(url) : false;
}

bool TestShell::set_cookie_store(const std::string& label, std::vector<Cookie> cookies) {
  std::lock_guard g(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.cookies = std::move(cookies);
  return true;
}

// Each queued entry answers one later read_cookies call in order, ahead of the real store. An
// empty optional makes that read fail, while an empty list is a successful read with no cookies.
bool TestShell::queue_cookie_reads(const std::string& label, std::vector<std::optional<std::vector<Cookie>>> reads) {
  std::lock_guard g(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  for (auto& r : reads) it->second.cookie_reads.push_back(std::move(r));
  return true;
}

bool TestShell::set_holds_close(const std::string& label, bool hold) {
  std::lock_guard g(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.holds_close = hold;
  return true;
}

void TestShell::set_launch_result(bool ok) {
  std::lock_guard g(windows_mutex_);
  launch_ok_ = ok;
}

std::optional<std::string> TestShell::current_url(const std::string& label) const {
  std::lock_guard g(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

void TestShell::set_navigation_filter(const std::string& label, std::function<bool(const std::string&)> filter) {
  std::lock_guard g(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.filter = std::move(filter);
}

void TestShell::set_load_hook(const std::string& label, std::function<void(const std::string&)> hook) {
  std::lock_guard g(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.load_hook = std::move(hook);
}

void TestShell::set_new_window_handler(const std::string& label, std::function<bool(const std::string&)> handler) {
  std::lock_guard g(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.new_window = std::move(handler);
}

void TestShell::on_destroyed(const std::string& label, std::function<void()> listener) {
  std::lock_guard g(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.destroyed.push_back(std::move(listener));
}

json TestShell::cookie_json(const Cookie& c) {
  json j = {{"name", c.name}, {"value", c.value}, {"domain", c.domain}, {"path", c.path}, {"httpOnly", c.http_only}};
  // Lifetimes are written when set, so a cookie without them has no such members rather than
  // nulls.
  if (c.expires) j["expires"] = *c.expires;
  if (c.max_age) j["maxAge"] = *c.max_age;
  return j;
}

Result<Cookie> TestShell::cookie_from_json(const json& j) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return fail("a cookie needs a name");
  Cookie c;
  c.name = j["name"].get<std::string>();
  c.value = json_str(j, "value");
  c.domain = json_str(j, "domain");
  if (j.contains("path") && j["path"].is_string()) c.path = j["path"].get<std::string>();
  c.http_only = j.value("httpOnly", false);
  // Both fields have the same type, so one loop handles them through member pointers. A missing
  // member is skipped, but one that is present must be an integer: null or 1.5 is refused.
  for (auto [key, field] : {std::pair{"expires", &Cookie::expires}, std::pair{"maxAge", &Cookie::max_age}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_number_integer()) return fail(std::string("a cookie's ") + key + " must be an integer");
    c.*field = j[key].get<std::int64_t>();
  }
  return c;
}

void TestShell::set_cookies(const std::string& label, std::vector<Cookie> cookies, std::function<void(Status)> done) {
  bool exists;
  {
    std::lock_guard g(windows_mutex_);
    auto it = windows_.find(label);
    exists = it != windows_.end();
    if (exists) {
      auto& jar = it->second.cookies;
      for (const auto& c : cookies) {
        // Name, domain and path together identify a cookie. Setting a=2 over a=1 with the same
        // domain and path leaves one entry, moved to the end; a different path adds a second.
        // Lifetimes are not looked at, so an expired cookie is stored like any other.
        std::erase_if(jar, [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
        jar.push_back(c);
      }
    }
  }
  if (exists) {
    for (const auto& c : cookies) {
      json line = cookie_json(c);
      line["shell"] = "set-cookie";
      line["label"] = label;
      report(std::move(line));
    }
  }
  // The web view answers later, like a real cookie manager.
  post_main([done = std::move(done), exists, label] {
    if (exists) {
      done({});
    } else {
      done(fail("no window labelled " + label));
    }
  });
}

void TestShell::read_cookies(const std::string& label, std::function<void(Result<std::vector<Cookie>>)> done) {
  std::optional<std::vector<Cookie>> jar;
  bool exists = false;
  {
    std::lock_guard g(windows_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      exists = true;
      // Scripted results come first, and the window's own cookies are used once the queue is
      // empty. Either way the result is taken at call time, so cookies set before done runs do not
      // appear in it.
      if (it->second.cookie_reads.empty()) {
        jar = it->second.cookies;
      } else {
        jar = std::move(it->second.cookie_reads.front());
        it->second.cookie_reads.pop_front();
      }
    }
  }
  report({{"shell", "read-cookies"}, {"label", label}, {"ok", jar.has_value()}});
  post_main([done = std::move(done), jar = std::move(jar), exists, label]() mutable {
    if (jar) {
      done(std::move(*jar));
    } else {
      // An empty jar has two causes, and exists tells a scripted failure from a missing window.
      done(fail(exists ? "the cookie read failed" : "no window labelled " + label));
    }
  });
}

void TestShell::emit(const std::string& label, const std::string& event, const json& payload) {
  if (!has_window(label)) return;  // nobody to deliver to
  report({{"event", event}, {"window", label}, {"payload", payload}});
}

void TestShell::emit_text(const std::string& label, const std::string& event, const std::string& payload_text) {
  if (!has_window(label)) return;
  // The text as sent, beside the value, so member order can be checked.
  report({{"event", event},
          {"window", label},
          {"payload", json::parse(payload_text, nullptr, false)},
          {"payloadText", payload_text}});
}

void TestShell::emit_all(const std::string& event, const json& payload) {
  // Works on a snapshot of the labels, so an observer may open or close windows during the loop; a
  // window closed midway still gets its line.
  for (const auto& label : window_labels()) report({{"event", event}, {"window", label}, {"payload", payload}});
}

Result<std::string> TestShell::data_dir() const {
  if (data_dir_.empty()) return fail("no data folder");
  return data_dir_;
}

void TestShell::set_downloads_dir_throws(std::optional<std::string> what) { downloads_throw_ = std::move(what); }

Result<std::string> TestShell::downloads_dir() const {
  // The scripted exception takes priority over the folder setting, so callers can be tested
  // against a throw as well as against a returned error.
  if (downloads_throw_) throw std::runtime_error(*downloads_throw_);
  if (downloads_dir_.empty()) return fail("no Downloads folder");
  return downloads_dir_;
}

// Starts nothing: it reports the address and returns the result set through set_launch_result.
bool TestShell::launch(const std::string& uri) {
  bool ok;
  {
    std::lock_guard g(windows_mutex_);
    ok = launch_ok_;
  }
  report({{"shell", "launch"}, {"uri", uri}, {"ok", ok}});
  return ok;
}

// The launcher control decides for programs as for addresses.
bool TestShell::spawn_program(const std::vector<std::string>& argv) {
  bool ok;
  {
    std::lock_guard g(windows_mutex_);
    ok = launch_ok_;
  }
  report({{"shell", "spawn"}, {"argv", argv}, {"ok", ok}});
  return ok;
}

}  // namespace tandrel::fakes
