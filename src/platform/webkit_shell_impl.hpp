// The insides the WebKitGTK shell's files share: a window's state, the web
// context, and the signal handlers (one group per file: windows in
// webkit_shell.cpp, the page bridge in webkit_bridge.cpp, the app origin in
// webkit_scheme.cpp, navigation in webkit_navigation.cpp, cookies in
// webkit_cookies.cpp, the driver session in webkit_automation.cpp).
#pragma once

#include "webkit_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tandrel {

namespace webkit_detail {

std::string js_json(const json& v);
bool is_app_label(const std::string& label);
// Queues fn on the GTK main loop from any thread; never runs it inline.
void queue_main(std::function<void()> fn);
// The error's message (frees the error).
std::string gerror_text(GError* e);
// The memory-pressure settings of the app's web processes (free after use).
WebKitMemoryPressureSettings* web_memory_pressure_settings();
#ifdef TANDREL_AUTOMATION
// Test build only: whether the benchmark asked to leave a memory setting off.
bool bench_without(std::string_view setting);
#endif

}  // namespace webkit_detail

struct WebKitShell::Context {
  WebKitWebsiteDataManager* data_manager = nullptr;
  WebKitWebContext* web = nullptr;
  const WebKitShell::Options* options = nullptr;
  // Decoded bodies, filled on first request; the files never change.
  std::unordered_map<std::string, GBytes*> decoded;

  ~Context() {
    for (auto& [_, b] : decoded) g_bytes_unref(b);
    if (web) g_object_unref(web);
    if (data_manager) g_object_unref(data_manager);
  }
};

struct WebKitShell::Window {
  WebKitShell* shell = nullptr;
  std::uint64_t id = 0;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool bridge = false;
  std::function<bool(const std::string&)> filter;
  std::function<bool(const std::string&)> new_window;
  std::function<void(const std::string&)> load_hook;
  std::vector<std::function<void()>> destroyed;
  guint close_timer = 0;
  bool closing = false;
  // A private window has a network session of its own (its own cookie jar).
  bool own_session = false;
  // Outside pages whose top page a guard in the web process keeps to the
  // window's rule; the window refuses plain-http addresses at once.
  bool guarded = false;
  // A guarded window starts hidden on an empty page and asks the guard; it is
  // shown and loads its first page only once the guard answered with its rule.
  enum class Guard { kNone, kAsking, kAnswered } guard = Guard::kNone;
  GVariant* guard_rule = nullptr;  // the rule the guard must answer with
  std::string pending;             // the page to load once the guard answered
  guint guard_timer = 0;
  std::string title;
#ifdef TANDREL_AUTOMATION
  std::set<std::string> trusted_hosts;  // test CA certificates accepted so far
#endif
  // Addresses the filter refused that a frame may still load; the main frame's
  // load of one is stopped (see webkit_navigation.cpp).
  std::set<std::string> held;
  bool stopped = false;  // the main frame's current load was stopped for the filter
};

// GTK and WebKit signal handlers, with access to the shell's insides.
struct ShellCallbacks {
  using Window = WebKitShell::Window;

  struct Ticket {
    WebKitShell* shell;
    std::uint64_t id;
  };

  static Window* by_id(WebKitShell* shell, std::uint64_t id) {
    for (auto& [_, w] : shell->windows_)
      if (w->id == id) return w.get();
    return nullptr;
  }

  // Back-end callbacks never let an exception unwind into C code.
  template <class F>
  static void guarded(F&& f, bool* fallback = nullptr) {
    try {
      f();
    } catch (const std::exception& e) {
      std::cerr << "tandrel: window hook failed: " << e.what() << "\n";
      if (fallback) *fallback = false;
    } catch (...) {
      if (fallback) *fallback = false;
    }
  }

  // The app origin (webkit_scheme.cpp).
  static void serve(WebKitURISchemeRequest* request, gpointer data);

  // The page bridge (webkit_bridge.cpp): registers the handler and the
  // window.__bridge script on the window's content manager.
  static Status install_bridge(WebKitShell* shell, Window* w);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data);
  // The page behind its open layers, blurred, as the answer to the page's
  // "backdrop" call (webkit_backdrop.cpp).
  static void take_backdrop(Window* w, std::function<void(Result<std::string>)> reply);

  // Navigation (webkit_navigation.cpp).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data);
#ifdef TANDREL_AUTOMATION
  static gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags, gpointer data);
#endif

  // Windows (webkit_shell.cpp).
  static gboolean on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle* rect,
                                      gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);
  static void on_close_answer(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_close_timeout(gpointer data);

  // The guard of a private window's web process (webkit_shell.cpp).
  static void ask_guard(Window* w);
  static void on_guard_answer(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_guard_timeout(gpointer data);
  static void fail_guard_later(Window* w, std::string why);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);

#ifdef TANDREL_AUTOMATION
  // The driver session of a test build (webkit_automation.cpp).
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
#endif
};

}  // namespace tandrel
