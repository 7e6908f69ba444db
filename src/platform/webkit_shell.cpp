#include "webkit_shell.hpp"

#include "json.hpp"
#include "launcher.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <unordered_map>
#include <utility>


namespace tandrel {

namespace {

constexpr const char* kHandlerName = "bridge";

// Defines window.__bridge in app pages. The message handler is captured before
// any page script runs, and the object is frozen and non-configurable so the
// page cannot swap it.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__bridge) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.bridge;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var label = __LABEL__;
  function asError(e) {
    if (e instanceof Error) return e;
    return new Error(e && e.message !== undefined ? String(e.message) : String(e));
  }
  var bridge = {
    label: label,
    invoke: function (command, args) {
      var text;
      try {
        text = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(asError(e));
      }
      return post(text).then(function (reply) { return JSON.parse(reply); },
                             function (e) { throw asError(e); });
    },
    listen: function (name, cb) {
      var type = 'bridge:' + name;
      var h = function (ev) { cb({ name: name, payload: ev.detail }); };
      window.addEventListener(type, h);
      return function () { window.removeEventListener(type, h); };
    },
    onCloseRequested: function (cb) {
      var h = function (ev) { cb(ev); };
      window.addEventListener('bridge:close-requested', h);
      return function () { window.removeEventListener('bridge:close-requested', h); };
    },
    _emit: function (name, payload) {
      return window.dispatchEvent(new CustomEvent('bridge:' + name, { detail: payload, cancelable: true }));
    }
  };
  Object.freeze(bridge);
  Object.defineProperty(window, '__bridge', { value: bridge, enumerable: false, configurable: false, writable: false });
})();)JS";

std::string js_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_app_label(const std::string& label) { return label == "main" || label.rfind("chat-", 0) == 0; }

// Queues fn on the GTK main loop from any thread; never runs it inline.
void queue_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          std::cerr << "tandrel: main-thread job failed: " << e.what() << "\n";
        } catch (...) {
          std::cerr << "tandrel: main-thread job failed\n";
        }
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string gerror_text(GError* e) {
  std::string s = e && e->message ? e->message : "未知错误";
  if (e) g_error_free(e);
  return s;
}

// One pending page call. Answered exactly once, on the main thread; a call
// dropped without an answer is rejected rather than left hanging.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_) answer(fail("请求没有得到答复"));
  }

  void answer(Result<std::string> result) {
    if (answered_.exchange(true)) return;
    auto* reply = reply_;
    auto* context = context_;
    auto* r = new Result<std::string>(std::move(result));
    queue_main([reply, context, r] {
      std::unique_ptr<Result<std::string>> owned(r);
      if (owned->has_value()) {
        auto* text = new std::string(std::move(**owned));
        GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, text);
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, owned->error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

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
  std::set<std::string> trusted_hosts;  // test CA certificates accepted so far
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

  static void respond(WebKitURISchemeRequest* request, guint status, const char* mime, GBytes* body,
                      const std::string& csp) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    // Content-Type must be in the header set: once headers are given, the
    // separate content-type setter is ignored and style sheets are refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* ctx = static_cast<WebKitShell::Context*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    if (path.empty() || path == "/") path = ctx->options->index_path;
    std::optional<WebKitShell::ServedFile> file;
    if (uri && ctx->options->is_app_url(uri)) file = ctx->options->find_file(path);
    if (!file) {
      static const char kNotFound[] = "Not Found";
      GBytes* body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
      respond(request, 404, "text/plain; charset=utf-8", body, "");
      g_bytes_unref(body);
      return;
    }
    GBytes* body = nullptr;
    if (auto it = ctx->decoded.find(file->path); it != ctx->decoded.end()) {
      body = it->second;
    } else {
      auto decoded = file->contents();
      if (!decoded) {
        GBytes* err = g_bytes_new(decoded.error().data(), decoded.error().size());
        respond(request, 500, "text/plain; charset=utf-8", err, "");
        g_bytes_unref(err);
        return;
      }
      auto* text = new std::string(std::move(*decoded));
      body = g_bytes_new_with_free_func(text->data(), text->size(),
                                        [](gpointer p) { delete static_cast<std::string*>(p); }, text);
      ctx->decoded.emplace(file->path, body);
    }
    bool html = std::string_view(file->mime).starts_with("text/html");
    respond(request, 200, file->mime.c_str(), body, html ? ctx->options->csp : std::string());
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    WebKitShell* shell = w->shell;
    const char* uri = webkit_web_view_get_uri(w->view);
    // Any page loaded in this view can reach the handler: only the app origin may call.
    if (!uri || !shell->options_.is_app_url(uri)) {
      webkit_script_message_reply_return_error_message(reply, "只有应用页面可以调用此命令");
      return TRUE;
    }
    json call;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      auto parsed = jsonutil::parse_request(text ? text : "");
      g_free(text);
      if (parsed) call = std::move(*parsed);
    }
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "命令格式错误");
      return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    Invoke invoke;
    invoke.label = w->label;
    invoke.command = call["command"].get<std::string>();
    invoke.args = call.contains("args") ? std::move(call["args"]) : json::object();
    std::uint64_t id = w->id;
    invoke.current_url = [shell, id]() -> std::optional<std::string> {
      Window* win = by_id(shell, id);
      if (!win) return std::nullopt;
      const char* u = webkit_web_view_get_uri(win->view);
      if (!u) return std::nullopt;
      return std::string(u);
    };
    invoke.reply = [pending](Result<std::string> r) { pending->answer(std::move(r)); };
    std::string command = invoke.command;
    bool taken = false;
    try {
      if (shell->handler_) taken = shell->handler_(std::move(invoke));
    } catch (const std::exception& e) {
      pending->answer(fail(e.what()));
      return TRUE;
    }
    if (!taken) pending->answer(fail(unknown_command_text(command)));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = u ? u : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The shell never opens a window by itself; the handler only learns of it.
      auto handler = w->new_window;
      webkit_policy_decision_ignore(decision);
      if (handler) guarded([&] { handler(uri); });
      return TRUE;
    }
    // Copy first: the filter may close this very window.
    auto filter = w->filter;
    bool allowed = true;
    if (filter) guarded([&] { allowed = filter(uri); }, &allowed);
    if (allowed)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto handler = w->new_window;
    if (handler) guarded([&] { handler(u ? u : ""); });
    return nullptr;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<Window*>(data);
    auto hook = w->load_hook;
    const char* u = webkit_web_view_get_uri(view);
    if (hook) guarded([&] { hook(u ? u : ""); });
  }

  // A private window of a test build: a certificate issued by the test CA is
  // accepted for its host in that window's session, and the load runs again.
  static gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const std::string& ca_file = w->shell->options_.outside_ca_file;
    if (!w->own_session || ca_file.empty() || !failing_uri || !certificate) return FALSE;
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (!uri) return FALSE;
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    if (host.empty() || w->trusted_hosts.count(host)) return FALSE;  // accepted once and still failing
    GTlsCertificate* ca = g_tls_certificate_new_from_file(ca_file.c_str(), nullptr);
    if (!ca) return FALSE;
    GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port > 0 ? port : 443));
    GTlsCertificateFlags problems = g_tls_certificate_verify(certificate, identity, ca);
    g_object_unref(identity);
    g_object_unref(ca);
    if (problems != 0) return FALSE;
    w->trusted_hosts.insert(host);
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->destroy(w->label);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->close_request(w->label);
    return TRUE;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->window_gone(w);
  }

  static void on_close_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Ticket> t(static_cast<Ticket*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool proceed = true;  // a page that cannot answer does not keep its window
    if (value) {
      proceed = jsc_value_to_boolean(value);
      g_object_unref(value);
    } else if (error) {
      g_error_free(error);
    }
    t->shell->answer_close(t->id, proceed);
  }

  static gboolean on_close_timeout(gpointer data) {
    auto* t = static_cast<Ticket*>(data);
    if (Window* w = by_id(t->shell, t->id)) {
      w->close_timer = 0;
      t->shell->answer_close(t->id, true);
    }
    return G_SOURCE_REMOVE;
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<WebKitShell*>(data);
    std::size_t n = shell->automation_count_++;
    std::string label = n < shell->options_.automation_labels.size() ? shell->options_.automation_labels[n]
                                                                      : "chat-automation-" + std::to_string(n);
    WindowSpec spec;
    if (shell->options_.automation_window_spec) spec = shell->options_.automation_window_spec(label);
    spec.label = label;
    Window* w = nullptr;
    if (auto st = shell->build_window(spec, true, &w); !st) {
      std::cerr << "tandrel: automation window: " << st.error() << "\n";
      return nullptr;
    }
    if (shell->options_.on_automation_window) guarded([&] { shell->options_.on_automation_window(label); });
    return w->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<WebKitShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->options_.app_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(shell->options_.app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), shell);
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
};

WebKitShell::WebKitShell(Options options) : options_(std::move(options)) {}

WebKitShell::~WebKitShell() {
  // The application objects the listeners refer to are already gone.
  for (auto& [_, w] : windows_) {
    if (w->close_timer) g_source_remove(w->close_timer);
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    if (w->content) g_signal_handlers_disconnect_by_data(w->content, w.get());
  }
}

Result<std::unique_ptr<WebKitShell>> WebKitShell::create(Options options) {
  std::unique_ptr<WebKitShell> shell(new WebKitShell(std::move(options)));
  auto data = xdg_data_dir(shell->options_.app_identifier);
  if (!data) return data.failure();
  const char* cache_home = g_get_user_cache_dir();
  std::string cache = std::string(cache_home ? cache_home : (*data + "/cache")) + "/" + shell->options_.app_identifier;

  auto ctx = std::make_unique<Context>();
  ctx->options = &shell->options_;
  std::string web_data = *data + "/webview";
  ctx->data_manager = webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr);
  if (!ctx->data_manager) return fail("无法创建网页数据存储");
  ctx->web = webkit_web_context_new_with_website_data_manager(ctx->data_manager);
  if (!ctx->web) return fail("无法创建网页环境");

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx->web);
  std::string scheme(shell->options_.app_scheme);
  // Secure and CORS-enabled, never "local": module loads fail on a local scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(ctx->web, scheme.c_str(), ShellCallbacks::serve, ctx.get(), nullptr);

  if (shell->options_.automation) {
    webkit_web_context_set_automation_allowed(ctx->web, TRUE);
    g_signal_connect(ctx->web, "automation-started", G_CALLBACK(ShellCallbacks::on_automation_started), shell.get());
  }
  shell->context_ = std::move(ctx);
  return shell;
}

void WebKitShell::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

void WebKitShell::run() {
  running_ = true;
  gtk_main();
  running_ = false;
}

void WebKitShell::quit() {
  if (running_) gtk_main_quit();
}

void WebKitShell::post_main(std::function<void()> fn) { queue_main(std::move(fn)); }

WebKitShell::Window* WebKitShell::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Status WebKitShell::create_window(const WindowSpec& spec) {
  Window* w = nullptr;
  return build_window(spec, false, &w);
}

Status WebKitShell::build_window(const WindowSpec& spec, bool for_driver, Window** out) {
  const bool automation_view = options_.automation;
  if (spec.label.empty()) return fail("窗口标识不能为空");
  if (windows_.count(spec.label)) return fail("窗口已存在：" + spec.label);

  auto w = std::make_unique<Window>();
  w->shell = this;
  w->id = next_id_++;
  w->label = spec.label;
  // Only app windows ever get the bridge, and never in private mode.
  w->bridge = spec.bridge && !spec.ephemeral && is_app_label(spec.label);

  w->content = webkit_user_content_manager_new();
  if (w->bridge) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr)) {
      g_object_unref(w->content);
      return fail("无法建立页面通道");
    }
    std::string source = kBridgeScript;
    std::string placeholder = "__LABEL__";
    source.replace(source.find(placeholder), placeholder.size(), js_json(spec.label));
    std::string origin_pattern = options_.app_origin + "/*";
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    if (options_.automation && !options_.automation_page_script.empty()) {
      WebKitUserScript* watch =
          webkit_user_script_new(options_.automation_page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(w->content, watch);
      webkit_user_script_unref(watch);
    }
    g_signal_connect(w->content, "script-message-with-reply-received::bridge",
                     G_CALLBACK(ShellCallbacks::on_bridge_message), w.get());
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  WebKitWebView* related = nullptr;
  if (w->bridge && spec.label != "main")
    if (Window* main = find("main"); main && main->bridge) related = main->view;

  GObject* view_object;
  if (spec.ephemeral && !for_driver) {
    // A private window gets a network session of its own, so one shop's
    // cookies never reach another shop's window.
    WebKitWebContext* own = webkit_web_context_new_ephemeral();
    if (!own) {
      g_object_unref(settings);
      g_object_unref(w->content);
      return fail("无法创建网页环境");
    }
    if (!options_.outside_proxy.empty()) {
      WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(options_.outside_proxy.c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(own),
                                                             WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
    view_object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", own, "settings", settings,
                                        "user-content-manager", w->content, nullptr));
    g_object_unref(own);  // the view holds it
    w->own_session = true;
  } else if (related) {
    // Shares the main window's web process and context; the automation flag
    // comes from the related view too.
    view_object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                        "user-content-manager", w->content, nullptr));
  } else {
    view_object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_->web, "settings", settings,
                                        "user-content-manager", w->content, "is-ephemeral",
                                        spec.ephemeral ? TRUE : FALSE, "is-controlled-by-automation",
                                        automation_view ? TRUE : FALSE, nullptr));
  }
  g_object_unref(settings);
  g_object_unref(w->content);  // the view holds it
  if (!view_object) return fail("无法创建网页视图");
  w->view = WEBKIT_WEB_VIEW(view_object);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.min_width > 0 ? spec.min_width : -1,
                                spec.min_height > 0 ? spec.min_height : -1);
  if (spec.centred) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  GdkRGBA colour;
  if (!spec.background.empty() && gdk_rgba_parse(&colour, spec.background.c_str())) {
    webkit_web_view_set_background_color(w->view, &colour);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + spec.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(ShellCallbacks::on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(ShellCallbacks::on_view_close), w.get());
  g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(ShellCallbacks::on_tls_errors), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::on_window_destroy), w.get());

  Window* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  // A view made for the automation session is navigated by the driver itself.
  if (!for_driver && !spec.url.empty()) webkit_web_view_load_uri(raw->view, spec.url.c_str());
  gtk_widget_show_all(raw->window);
  gtk_window_present(GTK_WINDOW(raw->window));
  *out = raw;
  return {};
}

void WebKitShell::window_gone(Window* w) {
  auto it = windows_.find(w->label);
  if (it == windows_.end() || it->second.get() != w) return;
  std::unique_ptr<Window> owned = std::move(it->second);
  windows_.erase(it);
  if (owned->close_timer) g_source_remove(owned->close_timer);
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  if (owned->content) g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  auto listeners = std::move(owned->destroyed);
  owned.reset();
  for (auto& l : listeners) ShellCallbacks::guarded([&] { l(); });
  if (windows_.empty()) quit();
}

bool WebKitShell::has_window(const std::string& label) const { return find(label) != nullptr; }

std::vector<std::string> WebKitShell::window_labels() const {
  std::vector<std::string> out;
  for (auto& [label, _] : windows_) out.push_back(label);
  return out;
}

void WebKitShell::focus(const std::string& label) {
  if (Window* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
}

void WebKitShell::unminimise(const std::string& label) {
  if (Window* w = find(label)) {
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_widget_show(w->window);
  }
}

void WebKitShell::hide(const std::string& label) {
  if (Window* w = find(label)) gtk_widget_hide(w->window);
}

void WebKitShell::set_title(const std::string& label, const std::string& title) {
  if (Window* w = find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
}

void WebKitShell::close_request(const std::string& label) {
  Window* w = find(label);
  if (!w) return;
  const char* uri = webkit_web_view_get_uri(w->view);
  // Only an app page has the hook that may hold the window open.
  if (!w->bridge || !uri || !options_.is_app_url(uri)) {
    destroy(label);
    return;
  }
  if (w->closing) return;
  w->closing = true;
  w->close_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, options_.close_answer_timeout_ms,
                                      ShellCallbacks::on_close_timeout, new ShellCallbacks::Ticket{this, w->id},
                                      [](gpointer p) { delete static_cast<ShellCallbacks::Ticket*>(p); });
  static const char kAsk[] = "window.__bridge ? window.__bridge._emit('close-requested', null) : true";
  webkit_web_view_evaluate_javascript(w->view, kAsk, -1, nullptr, nullptr, nullptr, ShellCallbacks::on_close_answer,
                                      new ShellCallbacks::Ticket{this, w->id});
}

void WebKitShell::answer_close(std::uint64_t id, bool proceed) {
  Window* w = ShellCallbacks::by_id(this, id);
  if (!w || !w->closing) return;
  w->closing = false;
  if (w->close_timer) {
    g_source_remove(w->close_timer);
    w->close_timer = 0;
  }
  if (proceed) destroy(w->label);
}

void WebKitShell::destroy(const std::string& label) {
  if (Window* w = find(label)) gtk_widget_destroy(w->window);
}

void WebKitShell::navigate(const std::string& label, const std::string& url) {
  if (Window* w = find(label)) webkit_web_view_load_uri(w->view, url.c_str());
}

std::optional<std::string> WebKitShell::current_url(const std::string& label) const {
  Window* w = find(label);
  if (!w) return std::nullopt;
  const char* u = webkit_web_view_get_uri(w->view);
  if (!u) return std::nullopt;
  return std::string(u);
}

void WebKitShell::set_navigation_filter(const std::string& label, std::function<bool(const std::string&)> filter) {
  if (Window* w = find(label)) w->filter = std::move(filter);
}

void WebKitShell::set_load_hook(const std::string& label, std::function<void(const std::string&)> hook) {
  if (Window* w = find(label)) w->load_hook = std::move(hook);
}

void WebKitShell::set_new_window_handler(const std::string& label, std::function<bool(const std::string&)> handler) {
  if (Window* w = find(label)) w->new_window = std::move(handler);
}

void WebKitShell::on_destroyed(const std::string& label, std::function<void()> listener) {
  if (Window* w = find(label)) w->destroyed.push_back(std::move(listener));
}

namespace {

struct CookieJob {
  WebKitCookieManager* manager = nullptr;
  std::vector<Cookie> cookies;
  std::size_t next = 0;
  std::function<void(Status)> set_done;
  std::function<void(Result<std::vector<Cookie>>)> read_done;
  ~CookieJob() {
    if (manager) g_object_unref(manager);
  }
};

void add_next_cookie(std::unique_ptr<CookieJob> job);

void on_cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieJob> job(static_cast<CookieJob*>(data));
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
    auto done = std::move(job->set_done);
    done(fail("无法写入网页Cookie：" + gerror_text(error)));
    return;
  }
  add_next_cookie(std::move(job));
}

void add_next_cookie(std::unique_ptr<CookieJob> job) {
  if (job->next >= job->cookies.size()) {
    auto done = std::move(job->set_done);
    done(Status{});
    return;
  }
  const Cookie& c = job->cookies[job->next++];
  SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(),
                                       c.path.empty() ? "/" : c.path.c_str(), -1);
  soup_cookie_set_http_only(cookie, c.http_only);
  WebKitCookieManager* manager = job->manager;
  webkit_cookie_manager_add_cookie(manager, cookie, nullptr, on_cookie_added, job.release());
  soup_cookie_free(cookie);
}

void on_cookies_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieJob> job(static_cast<CookieJob*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    job->read_done(fail("无法读取网页Cookie：" + gerror_text(error)));
    return;
  }
  std::vector<Cookie> out;
  for (GList* l = list; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    Cookie k;
    k.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
    k.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
    k.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
    k.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "/";
    k.http_only = soup_cookie_get_http_only(c);
    // A Max-Age arrives folded into the expiry.
    if (GDateTime* expires = soup_cookie_get_expires(c)) k.expires = g_date_time_to_unix(expires);
    out.push_back(std::move(k));
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  job->read_done(std::move(out));
}

WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
  if (!data) return nullptr;
  WebKitCookieManager* m = webkit_website_data_manager_get_cookie_manager(data);
  return m ? WEBKIT_COOKIE_MANAGER(g_object_ref(m)) : nullptr;
}

}  // namespace

void WebKitShell::set_cookies(const std::string& label, std::vector<Cookie> cookies,
                              std::function<void(Status)> done) {
  Window* w = find(label);
  if (!w) return done(fail("窗口不存在：" + label));
  for (const auto& c : cookies)
    if (c.name.empty() || c.domain.empty()) return done(fail("Cookie 缺少名称或域名"));
  auto job = std::make_unique<CookieJob>();
  job->manager = cookie_manager_of(w->view);
  if (!job->manager) return done(fail("无法访问网页Cookie"));
  job->cookies = std::move(cookies);
  job->set_done = std::move(done);
  add_next_cookie(std::move(job));
}

void WebKitShell::read_cookies(const std::string& label, std::function<void(Result<std::vector<Cookie>>)> done) {
  Window* w = find(label);
  if (!w) return done(fail("窗口不存在：" + label));
  auto job = std::make_unique<CookieJob>();
  job->manager = cookie_manager_of(w->view);
  if (!job->manager) return done(fail("无法访问网页Cookie"));
  job->read_done = std::move(done);
  WebKitCookieManager* manager = job->manager;
  webkit_cookie_manager_get_all_cookies(manager, nullptr, on_cookies_read, job.release());
}

void WebKitShell::emit(const std::string& label, const std::string& event, const json& payload) {
  Window* w = find(label);
  if (!w || !w->bridge) return;
  std::string script = "window.__bridge&&window.__bridge._emit(" + js_json(event) + "," + js_json(payload) + ")";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebKitShell::emit_text(const std::string& label, const std::string& event, const std::string& payload_text) {
  Window* w = find(label);
  if (!w || !w->bridge) return;
  // The payload text is JSON made by the back end; JSON is a JS expression.
  std::string script = "window.__bridge&&window.__bridge._emit(" + js_json(event) + "," + payload_text + ")";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebKitShell::emit_all(const std::string& event, const json& payload) {
  for (const auto& label : window_labels()) emit(label, event, payload);
}

Result<std::string> WebKitShell::data_dir() const { return xdg_data_dir(options_.app_identifier); }
Result<std::string> WebKitShell::downloads_dir() const { return xdg_downloads_dir(); }

bool WebKitShell::launch(const std::string& uri) {
  // Waits for the opener: call it from a blocking job, not the main thread.
  return launch_default_handler(uri);
}

bool WebKitShell::spawn_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return false;
  // Only a program that is installed counts as started.
  gchar* program = g_find_program_in_path(argv[0].c_str());
  if (!program) return false;
  std::vector<gchar*> args;
  args.push_back(program);
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<gchar*>(argv[i].c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                        G_SPAWN_STDERR_TO_DEV_NULL);
  bool started = g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, &pid, &error);
  g_free(program);
  if (!started) {
    if (error) g_error_free(error);
    return false;
  }
  g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return true;
}

namespace {

std::optional<std::string> home_dir() {
  const char* home = g_get_home_dir();
  if (!home || home[0] != '/') return std::nullopt;
  return std::string(home);
}

}  // namespace

Result<std::string> xdg_data_dir(std::string_view app_identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = home_dir();
    if (!home) return fail("无法确定应用数据目录");
    base = *home + "/.local/share";
  }
  return base + "/" + std::string(app_identifier);
}

Result<std::string> xdg_downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && dir[0] == '/') return std::string(dir);
  auto home = home_dir();
  if (!home) return fail("无法确定下载目录");
  return *home + "/Downloads";
}

}  // namespace tandrel
