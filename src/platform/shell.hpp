// The desktop web-view shell as the back end sees it: windows known by label,
// events to pages, cookies of a web view, and the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "site_rule.hpp"

namespace tandrel {

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // App windows ("main", "chat-*") get the page bridge; outside pages never do.
  bool bridge = false;
  // Private mode: cookies and storage live and die with the window.
  bool ephemeral = false;
  std::string background;  // "#rrggbb" before the first paint, empty for default
  bool centred = false;    // centred on the screen instead of the default placement
  // A private window of outside pages: where its top page may go. No request
  // of the top page to an address the rule refuses leaves the machine (its
  // load, a form it sends, a redirect's next hop); its frames load what the
  // page asks. The navigation filter still decides first.
  std::optional<SiteRule> top_rule;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool http_only = false;
  // Cookies the program puts into a web view are always Secure (never sent
  // over plain http); this tells how a cookie read back was set.
  bool secure = false;
  // As read from a web view: the expiry in Unix seconds (none for a session
  // cookie) and a Max-Age when the cookie carried one.
  std::optional<std::int64_t> expires;
  std::optional<std::int64_t> max_age;
};

// One call of a page command, as the bridge delivers it.
struct Invoke {
  std::string label;    // the calling window
  std::string command;  // "request"
  json args;            // the argument object
  // The calling web view's address when the call arrived (read on the main
  // thread there, so the call never has to go back for it); none when the
  // view had no address.
  std::optional<std::string> url;
  // Resolves the page's promise with JSON text, or rejects it with a message.
  std::function<void(Result<std::string>)> reply;
};

// The shell's own refusal of a command that no handler takes; the test shell
// answers the same text.
inline std::string unknown_command_text(std::string_view command) {
  return "未知命令：" + std::string(command);
}

// Every method is called on the main thread (use on_main from tasks), except
// post_main and launch, which any thread may call.
class Shell {
 public:
  virtual ~Shell() = default;

  virtual void post_main(std::function<void()> fn) = 0;

  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void unminimise(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  // A close the page may hold back (its close-request hook can cancel it).
  virtual void close_request(const std::string& label) = 0;
  virtual void destroy(const std::string& label) = 0;
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  virtual std::optional<std::string> current_url(const std::string& label) const = 0;

  // Per-window hooks. The filter answers whether a navigation may proceed.
  virtual void set_navigation_filter(const std::string& label,
                                     std::function<bool(const std::string& url)> filter) = 0;
  virtual void set_load_hook(const std::string& label, std::function<void(const std::string& url)> hook) = 0;
  // Answers whether a new window may open; the shell never opens one by itself.
  virtual void set_new_window_handler(const std::string& label,
                                      std::function<bool(const std::string& url)> handler) = 0;
  virtual void on_destroyed(const std::string& label, std::function<void()> listener) = 0;

  virtual void set_cookies(const std::string& label, std::vector<Cookie> cookies,
                           std::function<void(Status)> done) = 0;
  virtual void read_cookies(const std::string& label, std::function<void(Result<std::vector<Cookie>>)> done) = 0;

  virtual void emit(const std::string& label, const std::string& event, const json& payload) = 0;
  virtual void emit_all(const std::string& event, const json& payload) = 0;
  // An event whose payload is already JSON text, delivered as written (member
  // order kept). The default re-reads it, which sorts the members.
  virtual void emit_text(const std::string& label, const std::string& event, const std::string& payload_text) {
    emit(label, event, json::parse(payload_text, nullptr, false));
  }

  // The application-data folder (holds assistant.sqlite3) and the Downloads folder.
  virtual Result<std::string> data_dir() const = 0;
  virtual Result<std::string> downloads_dir() const = 0;
  // Opens a URI with the desktop's default handler and waits for the opener;
  // answers whether it succeeded. Any thread (it blocks: use a blocking job).
  virtual bool launch(const std::string& uri) = 0;
  // Starts a program found on PATH with these arguments, without a shell and
  // without waiting for it; answers whether it started. Any thread.
  virtual bool spawn_program(const std::vector<std::string>& argv) = 0;
};

}  // namespace tandrel
