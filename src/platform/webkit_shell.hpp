// The desktop shell on WebKitGTK 4.1: windows by label, the tandrel:// app
// origin serving the embedded files, and the page bridge of app windows.
//
// The page sees, in app windows only, a frozen global `window.__bridge`:
//   label                      this window's label
//   invoke(command, args)      Promise of the reply value (JSON text both ways);
//                              the shell answers "backdrop" itself: {picture, width,
//                              height}, the view blurred while the page's event
//                              "backdrop-taking" (true, then false) had its layers aside
//   listen(name, cb)           cb({name, payload}) per event; returns an unlisten function
//   onCloseRequested(cb)       cb(event) on a close request; event.preventDefault() holds
//                              the window open; returns an unlisten function
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tandrel {

class WebKitShell final : public Shell {
 public:
  // One file of the app origin: its type and, on first use, its bytes.
  struct ServedFile {
    std::string path;
    std::string mime;
    std::function<Result<std::string>()> contents;
  };

  struct Options {
    std::string csp;                 // sent with every HTML page of the app origin
    // Names the data and cache folders, and is the desktop entry's name and
    // every window's class name (WM_CLASS), so the desktop matches the two.
    std::string app_identifier;
    // Every window's icon: one PNG per size; the window manager picks one.
    std::vector<std::string_view> icon_pngs;
    std::string app_scheme;          // "tandrel"
    std::string app_origin;          // "tandrel://localhost"
    std::string index_path;          // served for "/"
    // Whether an address belongs to the app origin (the bridge and the files answer only there).
    std::function<bool(std::string_view url)> is_app_url;
    // The app origin's file at `path`, if any.
    std::function<std::optional<ServedFile>(const std::string& path)> find_file;
    std::string app_name = "Tandrel";
    std::string app_version;
    // Milliseconds a page may take to answer a close request before the window goes anyway.
    unsigned close_answer_timeout_ms = 3000;
    // Milliseconds a guarded window waits for its web process's guard to
    // answer before it gives up and is not shown.
    unsigned guard_answer_timeout_ms = 30000;
#ifdef TANDREL_AUTOMATION
    // The test build only: the product is built without these, so nothing
    // can turn them on there.
    // WebKitWebDriver may drive the program. Windows are then
    // created on the session's request, labelled in turn from this list
    // (further ones "chat-automation-<n>").
    bool automation = false;
    std::vector<std::string> automation_labels = {"main"};
    // The settings of a window the session asks for, and a hook run once it exists.
    std::function<WindowSpec(const std::string& label)> automation_window_spec;
    std::function<void(const std::string& label)> on_automation_window;
    // Run at document start in app windows of an automation
    // session, after the bridge (the GUI tests record the page's errors with it).
    std::string automation_page_script;
    // Private windows (outside pages) reach the network through
    // this proxy ("http://127.0.0.1:PORT"), and trust server certificates
    // issued directly by this CA (PEM file) besides the system store.
    std::string outside_proxy;
    std::string outside_ca_file;
    // The folder the guard of outside windows' web processes is loaded
    // from, instead of the one beside the program.
    std::string page_guard_dir;
#endif
  };

  // The command handler answers whether it took the call; a call it does not
  // take is rejected with the shell's unknown-command text.
  using CommandHandler = std::function<bool(Invoke)>;

  // What the engine's processes read from the environment they inherit. Call
  // first in main, before any thread starts (the environment is not safe to
  // change while another thread may read it).
  static void prepare_process_environment();
  // Needs gtk_init first. Fails when the web context cannot be set up.
  static Result<std::unique_ptr<WebKitShell>> create(Options options);
  ~WebKitShell() override;

  void set_command_handler(CommandHandler handler);
  // Runs the main loop until the last window is gone or quit() is called.
  void run();
  void quit();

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

  void set_navigation_filter(const std::string& label, std::function<bool(const std::string&)> filter) override;
  void set_load_hook(const std::string& label, std::function<void(const std::string&)> hook) override;
  void set_new_window_handler(const std::string& label, std::function<bool(const std::string&)> handler) override;
  void on_destroyed(const std::string& label, std::function<void()> listener) override;

  void set_cookies(const std::string& label, std::vector<Cookie> cookies, std::function<void(Status)> done) override;
  void read_cookies(const std::string& label, std::function<void(Result<std::vector<Cookie>>)> done) override;

  void emit(const std::string& label, const std::string& event, const json& payload) override;
  void emit_all(const std::string& event, const json& payload) override;
  void emit_text(const std::string& label, const std::string& event, const std::string& payload_text) override;

  // A notice in a window of its own: over the main window (transient for it)
  // when that exists, kept above it when the main window is brought forward,
  // with the paths in its text wrapped at their separators.
  struct Notice {
    std::string title;    // the window's title
    std::string heading;  // the first, bold line
    std::string text;
    bool error = false;   // an error rather than a warning
    std::string button = "知道了";
  };
  void show_notice(const Notice& notice);
  // The same, and returns once the user has closed it.
  void show_notice_and_wait(const Notice& notice);

  Result<std::string> data_dir() const override;
  Result<std::string> downloads_dir() const override;
  bool launch(const std::string& uri) override;
  bool spawn_program(const std::vector<std::string>& argv) override;

  struct Window;   // one top-level window and its web view
  struct Context;  // the shared web context and its scheme handler

 private:
  explicit WebKitShell(Options options);
  Window* find(const std::string& label) const;
  Status build_window(const WindowSpec& spec, bool for_driver, Window** out);
  void window_gone(Window* w);
  void answer_close(std::uint64_t id, bool proceed);
  GtkWidget* build_notice(const Notice& notice);
  void raise_notices();
  // A guarded window whose guard answered: shown, and its first page loaded.
  void guard_answered(Window* w);
  // A guarded window whose guard never answered: gone, and the user told why.
  void guard_failed(Window* w, const std::string& why);

  friend struct ShellCallbacks;
  Options options_;
  CommandHandler handler_;
  std::unique_ptr<Context> context_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::vector<GtkWidget*> notices_;  // open notice windows
  std::uint64_t next_id_ = 1;
#ifdef TANDREL_AUTOMATION
  std::size_t automation_count_ = 0;
#endif
  bool running_ = false;
};

// The data folder under the XDG rules: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, plus the application identifier.
Result<std::string> xdg_data_dir(std::string_view app_identifier);
// The XDG download folder, else ~/Downloads.
Result<std::string> xdg_downloads_dir();

}  // namespace tandrel
