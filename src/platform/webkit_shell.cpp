// The shell's windows: the web context, building and closing windows, the
// main loop, and the desktop's folders and launcher.
#include "webkit_shell_impl.hpp"

#include "json.hpp"
#include "launcher.hpp"
#include "webkit_page_guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tandrel {

namespace webkit_detail {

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

}  // namespace webkit_detail

using webkit_detail::is_app_label;
using webkit_detail::queue_main;

#ifdef TANDREL_AUTOMATION
// Test build only, for the memory benchmark: TANDREL_BENCH_WITHOUT names the
// memory settings to leave off (comma-separated: "pressure" and
// "full-collections"), so it can weigh what each gains against the stalls it
// causes.
bool webkit_detail::bench_without(std::string_view setting) {
  const char* off = std::getenv("TANDREL_BENCH_WITHOUT");
  if (!off) return false;
  std::string_view list(off);
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == setting) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}
#endif

namespace {

#ifdef TANDREL_AUTOMATION
// Test build only: with TANDREL_BENCH_HEARTBEAT=FILE, a tick every 5 ms on the
// GTK thread, and every gap between ticks of 10 ms or more appended to FILE
// as "<wall-clock ms at its end> <gap ms>": how long the thread was held.
void start_heartbeat() {
  const char* path = std::getenv("TANDREL_BENCH_HEARTBEAT");
  if (!path || !*path) return;
  static FILE* out = std::fopen(path, "a");
  if (!out) return;
  static gint64 last = g_get_monotonic_time();
  g_timeout_add_full(G_PRIORITY_DEFAULT, 5, +[](gpointer) -> gboolean {
    const gint64 now = g_get_monotonic_time();
    const double gap_ms = (now - last) / 1000.0;
    last = now;
    if (gap_ms >= 10) {
      std::fprintf(out, "%lld %.1f\n", static_cast<long long>(g_get_real_time() / 1000), gap_ms);
      std::fflush(out);
    }
    return G_SOURCE_CONTINUE;
  }, nullptr, nullptr);
}
#endif

// The main window's title follows its page, which names the page it shows.
// The window outlives its view, which it holds.
void follow_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(window), title);
}
}  // namespace

// The page draws the open list of its selects itself. The engine's own pop-up
// is asked for only where the page saw no press or key (an assistive tool's
// action on the combo box): it is not shown, and the page is asked to open
// its list for the select at the pop-up's place.
gboolean ShellCallbacks::on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle* rect,
                                             gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!w->bridge || !uri || !rect || !w->shell->options_.is_app_url(uri)) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(view);
  if (!(zoom > 0)) zoom = 1;
  const json at = {{"x", (rect->x + rect->width / 2.0) / zoom}, {"y", (rect->y + rect->height / 2.0) / zoom}};
  // Closed once the engine is done showing it: closed inside this signal, the
  // engine would never hear of it and take the select's list as still open.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer m) -> gboolean {
        webkit_option_menu_close(WEBKIT_OPTION_MENU(m));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(menu), g_object_unref);
  const std::string script = "window.__bridge && window.__bridge._emit('select-list-requested'," + webkit_detail::js_json(at) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}

void ShellCallbacks::on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->destroy(w->label);
}

gboolean ShellCallbacks::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->close_request(w->label);
  return TRUE;
}

void ShellCallbacks::on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->window_gone(w);
}

void ShellCallbacks::on_close_answer(GObject* source, GAsyncResult* result, gpointer data) {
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

gboolean ShellCallbacks::on_close_timeout(gpointer data) {
  auto* t = static_cast<Ticket*>(data);
  if (Window* w = by_id(t->shell, t->id)) {
    w->close_timer = 0;
    t->shell->answer_close(t->id, true);
  }
  return G_SOURCE_REMOVE;
}

WebKitShell::WebKitShell(Options options) : options_(std::move(options)) {}

WebKitShell::~WebKitShell() {
  // The application objects the listeners refer to are already gone.
  for (auto& [_, w] : windows_) {
    if (w->close_timer) g_source_remove(w->close_timer);
    if (w->guard_timer) g_source_remove(w->guard_timer);
    if (w->guard_rule) g_variant_unref(w->guard_rule);
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    if (w->content) g_signal_handlers_disconnect_by_data(w->content, w.get());
  }
  for (GtkWidget* notice : notices_) g_signal_handlers_disconnect_by_data(notice, this);
}

namespace {

// The web process's memory limit the pressure thresholds are shares of.
constexpr guint kWebMemoryLimitMb = 256;

// The program's identity on the desktop: the class name of its windows (and
// the application id under Wayland) is the desktop entry's name, and every
// window carries the brand icon.
void set_desktop_identity(const WebKitShell::Options& options) {
  if (!options.app_identifier.empty()) {
    g_set_prgname(options.app_identifier.c_str());
    gdk_set_program_class(options.app_identifier.c_str());
  }
  GList* icons = nullptr;
  for (std::string_view png : options.icon_pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;
    bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    read = gdk_pixbuf_loader_close(loader, nullptr) && read;
    if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  if (icons) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
}

// The folder holding the guard of outside windows' web processes: beside the
// program in a build folder, under the library folder once installed. That a
// file is there says nothing of whether it loads: the window asks the guard
// itself before it loads anything.
std::optional<std::string> page_guard_dir(const WebKitShell::Options& options) {
#ifdef TANDREL_AUTOMATION
  if (!options.page_guard_dir.empty()) return options.page_guard_dir;
#else
  (void)options;
#endif
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return std::nullopt;
  gchar* bin = g_path_get_dirname(exe);
  g_free(exe);
  const std::string here(bin);
  g_free(bin);
  for (const std::string& dir : {here + "/web-process", here + "/../" TANDREL_LIBDIR "/tandrel/web-process"}) {
    const std::string file = dir + "/" + page_guard::kModuleFile;
    if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return dir;
  }
  return std::nullopt;
}

// The rule as the guard receives it and answers it back (a floating reference).
GVariant* rule_variant(const SiteRule& rule) {
  GVariantBuilder domains;
  g_variant_builder_init(&domains, G_VARIANT_TYPE(page_guard::kRuleType));
  for (const auto& d : rule.domains) g_variant_builder_add(&domains, "s", d.c_str());
  return g_variant_builder_end(&domains);
}

// A private window's own web context: its network session and, for outside
// pages with a rule, the guard its web processes load with that rule.
Result<WebKitWebContext*> private_context(const WindowSpec& spec, const WebKitShell::Options& options) {
  std::optional<std::string> guard;
  if (spec.top_rule) {
    guard = page_guard_dir(options);
    // Never show outside pages unguarded.
    if (!guard) return fail("无法创建网页环境：缺少网页进程组件");
  }
  WebKitWebContext* own = webkit_web_context_new_ephemeral();
  if (!own) return fail("无法创建网页环境");
  if (guard) {
    webkit_web_context_set_web_extensions_directory(own, guard->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(own, rule_variant(*spec.top_rule));
  }
#ifdef TANDREL_AUTOMATION
  if (!options.outside_proxy.empty()) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(options.outside_proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(own),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
#else
  (void)options;
#endif
  return own;
}

}  // namespace

WebKitMemoryPressureSettings* webkit_detail::web_memory_pressure_settings() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // The strict share first: the engine refuses a conservative share that is
  // not below the strict one (whose default is 0.5).
  // Strict at about 140 MB: in long use (every page, drawers and dialogs
  // over and over) the process grew by about 0.4 MB a round, with its script
  // heap flat, and only the strict release (which also drops compiled code
  // and more of the engine's caches) gives that back; the conservative one
  // alone never did. Past it, a check every 30 s releases
  // again; below it, nothing changes.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.55);
  // Conservative at 64 MB of the process's own pages: the workspace's pages
  // sit above it (about 80-95 MB), so the caches and freed heap go back at
  // each check (every 30 s: each release took ~35 ms of the web process, so
  // not more often), where at 128 MB it never came.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
  return pressure;
}

void WebKitShell::prepare_process_environment() {
  // Every script-heap collection of the web process is a full one. The
  // generational collector's quick ones free only what was made since the
  // last, and during steady use (a collection every second or so) the engine
  // never finds the idle moment it waits for to run a full one. Each page
  // drawn anew leaves its old body, library controls and their shadow trees
  // behind; a redraw that outlives one quick collection stays, whole, until a
  // full one. Here the script heap is a few tens of MB, so a full collection
  // costs about what a quick one does (a pause of about 10 ms), and it keeps
  // the web process near its size after one pass through every page instead
  // of growing by megabytes with every page shown. A value the user set is
  // kept. Only the engine's processes get ours: the programs we start (the
  // opener, whose browser may be built on the same engine, the screenshot
  // tool) get the user's environment.
#ifdef TANDREL_AUTOMATION
  if (webkit_detail::bench_without("full-collections")) return;
#endif
  set_engine_variable("JSC_useGenerationalGC", "false");
}

Result<std::unique_ptr<WebKitShell>> WebKitShell::create(Options options) {
  std::unique_ptr<WebKitShell> shell(new WebKitShell(std::move(options)));
  set_desktop_identity(shell->options_);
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
  // The app's pages come from memory through the scheme handler: the engine's
  // browser-sized caches only hold copies. Its web process gives memory back
  // (caches, a collection) once it passes the conservative share of a limit
  // sized for the app, instead of a share of the machine's memory.
  WebKitMemoryPressureSettings* pressure = webkit_detail::web_memory_pressure_settings();
#ifdef TANDREL_AUTOMATION
  if (webkit_detail::bench_without("pressure")) {
    webkit_memory_pressure_settings_free(pressure);
    pressure = nullptr;
  }
  start_heartbeat();
#endif
  ctx->web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", ctx->data_manager,
                                             "memory-pressure-settings", pressure, nullptr));
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  if (!ctx->web) return fail("无法创建网页环境");
  webkit_web_context_set_cache_model(ctx->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx->web);
  std::string scheme(shell->options_.app_scheme);
  // Secure and CORS-enabled, never "local": module loads fail on a local scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(ctx->web, scheme.c_str(), ShellCallbacks::serve, ctx.get(), nullptr);

#ifdef TANDREL_AUTOMATION
  if (shell->options_.automation) {
    webkit_web_context_set_automation_allowed(ctx->web, TRUE);
    g_signal_connect(ctx->web, "automation-started", G_CALLBACK(ShellCallbacks::on_automation_started), shell.get());
  }
#endif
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
#ifdef TANDREL_AUTOMATION
  const bool automation_view = options_.automation;
#else
  const bool automation_view = false;
#endif
  if (spec.label.empty()) return fail("窗口标识不能为空");
  if (windows_.count(spec.label)) return fail("窗口已存在：" + spec.label);
  // The rule lives in the window's own web processes.
  if (spec.top_rule && (!spec.ephemeral || for_driver)) return fail("无法创建网页环境");

  auto w = std::make_unique<Window>();
  w->shell = this;
  w->id = next_id_++;
  w->label = spec.label;
  w->title = spec.title;
  // Only app windows ever get the bridge, and never in private mode.
  w->bridge = spec.bridge && !spec.ephemeral && is_app_label(spec.label);

  w->content = webkit_user_content_manager_new();
  if (w->bridge) {
    if (auto st = ShellCallbacks::install_bridge(this, w.get()); !st) {
      g_object_unref(w->content);
      return st;
    }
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
    auto own = private_context(spec, options_);
    if (!own) {
      g_object_unref(settings);
      g_object_unref(w->content);
      return own.failure();
    }
    view_object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *own, "settings", settings,
                                        "user-content-manager", w->content, nullptr));
    g_object_unref(*own);  // the view holds it
    w->own_session = true;
    w->guarded = spec.top_rule.has_value();
    if (w->guarded) {
      w->guard = Window::Guard::kAsking;
      w->guard_rule = g_variant_ref_sink(rule_variant(*spec.top_rule));
      w->pending = spec.url;
    }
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
  g_signal_connect(w->view, "load-failed", G_CALLBACK(ShellCallbacks::on_load_failed), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(ShellCallbacks::on_view_close), w.get());
  if (w->bridge) g_signal_connect(w->view, "show-option-menu", G_CALLBACK(ShellCallbacks::on_show_option_menu), w.get());
  if (w->bridge && spec.label == "main") g_signal_connect(w->view, "notify::title", G_CALLBACK(follow_title), w->window);
#ifdef TANDREL_AUTOMATION
  g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(ShellCallbacks::on_tls_errors), w.get());
#endif
  g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::on_window_destroy), w.get());

  Window* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  if (raw->guard == Window::Guard::kAsking) {
    // Nothing of the network before the guard has answered: the empty page
    // only starts the web process the question goes to.
    g_signal_connect(raw->view, "web-process-terminated", G_CALLBACK(ShellCallbacks::on_web_process_terminated),
                     raw);
    raw->guard_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, options_.guard_answer_timeout_ms,
                                          ShellCallbacks::on_guard_timeout, new ShellCallbacks::Ticket{this, raw->id},
                                          [](gpointer p) { delete static_cast<ShellCallbacks::Ticket*>(p); });
    webkit_web_view_load_uri(raw->view, "about:blank");
    gtk_widget_show(GTK_WIDGET(raw->view));
    *out = raw;
    return {};
  }
  // A view made for the automation session is navigated by the driver itself.
  if (!for_driver && !spec.url.empty()) webkit_web_view_load_uri(raw->view, spec.url.c_str());
  gtk_widget_show_all(raw->window);
  gtk_window_present(GTK_WINDOW(raw->window));
  *out = raw;
  return {};
}

void ShellCallbacks::ask_guard(Window* w) {
  webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(page_guard::kHello, nullptr), nullptr,
                                       on_guard_answer, new Ticket{w->shell, w->id});
}

void ShellCallbacks::on_guard_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ticket> t(static_cast<Ticket*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Window* w = by_id(t->shell, t->id);
  if (!w || w->guard != Window::Guard::kAsking) {
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
    return;
  }
  if (!reply) {
    t->shell->guard_failed(w, webkit_detail::gerror_text(error));
    return;
  }
  GVariant* rule = webkit_user_message_get_parameters(reply);
  const bool same = rule && g_variant_equal(rule, w->guard_rule);
  g_object_unref(reply);
  if (same) t->shell->guard_answered(w);
  else t->shell->guard_failed(w, "the guard holds another rule");
}

gboolean ShellCallbacks::on_guard_timeout(gpointer data) {
  auto* t = static_cast<Ticket*>(data);
  if (Window* w = by_id(t->shell, t->id)) {
    w->guard_timer = 0;
    t->shell->guard_failed(w, "no answer");
  }
  return G_SOURCE_REMOVE;
}

void ShellCallbacks::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->guard == Window::Guard::kAsking) fail_guard_later(w, "the web process ended");
}

// Not inside the view's own signal: the window goes from the main loop.
void ShellCallbacks::fail_guard_later(Window* w, std::string why) {
  WebKitShell* shell = w->shell;
  webkit_detail::queue_main([shell, id = w->id, why = std::move(why)] {
    Window* now = by_id(shell, id);
    if (now && now->guard == Window::Guard::kAsking) shell->guard_failed(now, why);
  });
}

void WebKitShell::guard_answered(Window* w) {
  w->guard = Window::Guard::kAnswered;
  if (w->guard_timer) {
    g_source_remove(w->guard_timer);
    w->guard_timer = 0;
  }
  if (!w->pending.empty()) webkit_web_view_load_uri(w->view, std::exchange(w->pending, {}).c_str());
  gtk_widget_show_all(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
}

void WebKitShell::guard_failed(Window* w, const std::string& why) {
  std::cerr << "tandrel: the guard of window " << w->label << " did not answer (" << why << "); window not shown\n";
  Notice notice;
  notice.title = "Tandrel 提示";
  notice.heading = "窗口没有打开" + (w->title.empty() ? std::string() : "：" + w->title);
  notice.text =
      "保护外部网页窗口的组件没有响应（它可能已损坏，或与本机的系统组件不匹配）。为了安全，这个窗口没有打开，"
      "也没有访问任何网址。请重新安装 Tandrel 后再试。";
  notice.error = true;
  // Gone before the notice shows: its listeners (a sign-in that waits for it) hear of it at once.
  gtk_widget_destroy(w->window);
  show_notice(notice);
}

void WebKitShell::window_gone(Window* w) {
  auto it = windows_.find(w->label);
  if (it == windows_.end() || it->second.get() != w) return;
  std::unique_ptr<Window> owned = std::move(it->second);
  windows_.erase(it);
  if (owned->close_timer) g_source_remove(owned->close_timer);
  if (owned->guard_timer) g_source_remove(owned->guard_timer);
  if (owned->guard_rule) g_variant_unref(owned->guard_rule);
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

// A window still waiting for its guard stays hidden; a notice stays above the
// main window brought forward.
void WebKitShell::focus(const std::string& label) {
  Window* w = find(label);
  if (!w || w->guard == Window::Guard::kAsking) return;
  gtk_window_present(GTK_WINDOW(w->window));
  if (label == "main") raise_notices();
}

void WebKitShell::unminimise(const std::string& label) {
  Window* w = find(label);
  if (!w || w->guard == Window::Guard::kAsking) return;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_widget_show(w->window);
  if (label == "main") raise_notices();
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
  std::vector<std::string> env = helper_environment();
  std::vector<gchar*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                        G_SPAWN_STDERR_TO_DEV_NULL);
  bool started = g_spawn_async(nullptr, args.data(), envp.data(), flags, nullptr, nullptr, &pid, &error);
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
