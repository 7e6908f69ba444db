// Process entry: the maintenance switches, or the desktop shell with the
// start-up hook and the one page command.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/assets.hpp"
#include "app/dispatch.hpp"
#include "platform/runtime.hpp"
#include "platform/webkit_shell.hpp"
#include "app/shell_config.hpp"
#include "app/single_instance.hpp"
#include "app/startup.hpp"
#include "core/service.hpp"
#include "core/store.hpp"

#ifdef GDK_WINDOWING_X11
// After our own headers: the X11 headers define macros (Status, None) that
// would rewrite our names.
#include <gdk/gdkx.h>
#endif

namespace tandrel {
namespace {

constexpr int kConfigFailedStatus = 101;

void fatal_shell(const std::string& error) { std::cerr << "无法启动Tandrel：" << error << "\n"; }

// Why the program cannot start, in a window that waits for the user: a
// program started from the desktop's menu has nobody reading its standard error.
void run_start_failure_dialog(const std::string& folder, const std::string& cause) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             "Tandrel 无法启动");
  // Our own label: the toolkit's stock one follows the system language.
  gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "数据文件夹：%s\n原因：%s", folder.c_str(),
                                           cause.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tandrel 无法启动");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// The engine hands its painted frames and large messages to the program
// through memory files as big as the window's picture, several MB each, and a
// file-size limit bounds those too: below this the window would stay blank.
constexpr rlim_t kFileSizeLimitFloor = 64ull << 20;

constexpr const char* kFileSizeLimitTooSmall =
    "超出系统允许的文件大小，无法显示窗口。请解除本机对文件大小的限制后重新打开 Tandrel。";

bool file_size_limit_too_small() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         limit.rlim_cur < kFileSizeLimitFloor;
}

// A start-up that failed is told in a window too: a program started from the
// desktop's menu has nobody reading its standard error.
void show_start_failure(WebKitShell& shell, const std::string& main_label, const std::string& cause) {
  // The workspace behind it could only answer that nothing is ready.
  if (shell.has_window(main_label)) shell.hide(main_label);
  auto dir = shell.data_dir();
  WebKitShell::Notice notice;
  notice.title = notice.heading = "Tandrel 无法启动";
  notice.text = "数据文件夹：" + (dir ? *dir : std::string("（未知）")) + "\n原因：" + cause;
  notice.error = true;
  notice.button = "关闭";
  shell.show_notice_and_wait(notice);
}

// What start-up left for the user, each in a window of its own over the workspace.
void show_start_notices(App& app, WebKitShell& shell) {
  auto* notices = app.try_state<StartNotices>();
  if (!notices) return;
  for (const auto& text : notices->texts) {
    WebKitShell::Notice notice;
    notice.title = notice.heading = "Tandrel 提示";
    notice.text = text;
    shell.show_notice(notice);
  }
}

// Closes the shared store connection (its -wal is checkpointed then, unless
// it met damage); a task that still reaches for it finds it closed.
void close_store(App& app) {
  auto* state = app.try_state<service::State>();
  if (!state) return;
  auto guard = lock_db(state->store());
  if (guard) guard->db() = Db();
}

// App windows stay on the app origin and never open further windows.
void guard_app_window(Shell& shell, const std::string& label) {
  shell.set_navigation_filter(label, [](const std::string& url) { return shell_config::is_app_url(url); });
  shell.set_new_window_handler(label, [](const std::string&) { return false; });
}

// One program per data folder. Answers the exit status when this start has
// handed over to the folder's running program (or could not reach it).
std::optional<int> claim_data_folder(std::unique_ptr<single_instance::Holder>& holder) {
  auto folder = xdg_data_dir(kAppIdentifier);
  if (!folder) return std::nullopt;  // the start-up names the problem
  // Read before the toolkit starts: it takes the variable out of the environment.
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  auto claim = single_instance::claim_folder(*folder, startup_id ? startup_id : "");
  if (!claim) {
    std::cerr << claim.error() << "\n";
    // The claim comes before the toolkit; it is brought up only to say why.
    if (gtk_init_check(nullptr, nullptr)) run_start_failure_dialog(*folder, claim.error());
    return 1;
  }
  if (claim->forwarded) return 0;
  holder = std::move(claim->holder);
  return std::nullopt;
}

// Brings the main window forward for a later start; its start-up id, when the
// desktop gave one, lets the window manager take this as the user's doing.
void present_main_window(Shell& shell, const std::string& startup_id) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!startup_id.empty() && GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, startup_id.c_str());
#endif
  shell.unminimise("main");
  shell.focus("main");
  if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
}

struct PresentRequest {
  Shell* shell;
  std::string text;
  int fd = -1;
  guint source = 0;
};

// Requests taken but not yet answered, by their watch.
std::set<PresentRequest*>& pending_present_requests() {
  static std::set<PresentRequest*> pending;
  return pending;
}

// Once the loop has ended nobody answers them: their starts, told by the
// close, wait for the folder instead of trusting a window that will not come.
void drop_present_requests() {
  for (PresentRequest* request : pending_present_requests()) {
    g_source_remove(request->source);
    ::close(request->fd);
    delete request;
  }
  pending_present_requests().clear();
}

gboolean on_present_request(gint fd, GIOCondition, gpointer data) {
  auto* request = static_cast<PresentRequest*>(data);
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) request->text.append(buf, static_cast<std::size_t>(n));
  auto newline = request->text.find('\n');
  if (n > 0 && newline == std::string::npos && request->text.size() < 1024) return G_SOURCE_CONTINUE;
  if (newline != std::string::npos) {
    if (auto id = single_instance::parse_present_request(request->text.substr(0, newline + 1))) {
      present_main_window(*request->shell, *id);
      (void)::send(fd, single_instance::kPresented.data(), single_instance::kPresented.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  ::close(fd);
  pending_present_requests().erase(request);
  delete request;
  return G_SOURCE_REMOVE;
}

// The running program hears later starts on its main loop; answers the
// watch, to remove once the loop has ended.
guint serve_present_requests(single_instance::Holder& holder, Shell& shell) {
  if (holder.listen_fd() < 0) return 0;
  struct Listener {
    single_instance::Holder* holder;
    Shell* shell;
  };
  auto on_listen = [](gint, GIOCondition, gpointer data) -> gboolean {
    auto* l = static_cast<Listener*>(data);
    for (int c = l->holder->accept_request(); c >= 0; c = l->holder->accept_request()) {
      auto* request = new PresentRequest{l->shell, {}, c};
      request->source =
          g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_present_request, request);
      pending_present_requests().insert(request);
    }
    return G_SOURCE_CONTINUE;
  };
  return g_unix_fd_add_full(G_PRIORITY_DEFAULT, holder.listen_fd(), G_IO_IN, on_listen, new Listener{&holder, &shell},
                            [](gpointer data) { delete static_cast<Listener*>(data); });
}

#ifdef TANDREL_AUTOMATION
struct AutomationArgs {
  bool enabled = false;
  std::vector<std::string> labels = {"main"};
  std::optional<std::string> backend_base_url;  // a test's own backend
};

// Test build only: keeps every uncaught error, rejected promise, policy
// violation, failed load and console error of a page in window.__pageProblems,
// from before the page's own scripts run.
constexpr const char* kPageProblemRecorder = R"JS((function () {
  'use strict';
  var problems = [];
  Object.defineProperty(window, '__pageProblems', { value: problems });
  window.addEventListener('error', function (e) {
    var t = e.target;
    problems.push(t && t !== window && (t.src || t.href) ? 'load failed: ' + (t.src || t.href) : 'error: ' + e.message);
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason;
    problems.push('unhandled rejection: ' + (r && r.message !== undefined ? r.message : String(r)));
  });
  document.addEventListener('securitypolicyviolation', function (e) {
    problems.push('policy: ' + e.effectiveDirective + ' ' + e.blockedURI);
  });
  var consoleError = console.error;
  console.error = function () {
    problems.push('console: ' + Array.prototype.map.call(arguments, String).join(' '));
    return consoleError.apply(console, arguments);
  };
})();)JS";

// Test build only: "[--automation] [--window-labels main,chat-x,login] [--backend-base-url URL]".
AutomationArgs automation_args(const std::vector<std::string>& args) {
  AutomationArgs a;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") a.enabled = true;
    if (args[i] == "--backend-base-url" && i + 1 < args.size()) a.backend_base_url = args[++i];
    if (args[i] == "--window-labels" && i + 1 < args.size()) {
      a.labels.clear();
      std::string list = args[++i];
      std::size_t start = 0;
      while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) a.labels.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      if (a.labels.empty()) a.labels.push_back("main");
    }
  }
  return a;
}
#endif

int desktop_main(const std::vector<std::string>& args) {
  std::unique_ptr<single_instance::Holder> folder_holder;
  if (auto ended = claim_data_folder(folder_holder)) return *ended;

  Settings settings;
  bool no_thread = false;
  auto config = shell_config::generate_on_own_thread(settings, &no_thread);
  if (!config && no_thread) {
    fatal_shell(config.error());
    return 1;
  }
  if (!config) {
    std::cerr << "生成的配置在创建时失败：" << config.error() << "\n";
    return kConfigFailedStatus;
  }

  WebKitShell::Options options;
  options.csp = config->csp;
  options.app_name = config->product_name;
  options.app_version = config->version;
  options.app_identifier = std::string(kAppIdentifier);
  options.icon_pngs = assets::window_icon_pngs();
  options.app_scheme = std::string(kAppScheme);
  options.app_origin = std::string(kAppOrigin);
  options.index_path = std::string(shell_config::kIndexPath);
  options.is_app_url = [](std::string_view url) { return shell_config::is_app_url(url); };
  options.find_file = [](const std::string& path) -> std::optional<WebKitShell::ServedFile> {
    const assets::EmbeddedFile* file = assets::find(path);
    if (!file) return std::nullopt;
    return WebKitShell::ServedFile{std::string(file->path), std::string(file->mime),
                                   [file] { return assets::contents(*file); }};
  };
  const WindowSpec main_spec = config->main_window;
#ifdef TANDREL_AUTOMATION
  WebKitShell* shell_ptr = nullptr;
  auto automation = automation_args(args);
  options.automation = automation.enabled;
  options.automation_labels = automation.labels;
  options.automation_page_script = kPageProblemRecorder;
  // Also without the driver: a test that closes the window as a user does
  // starts the program itself.
  if (automation.backend_base_url) settings.backend_base_url = *automation.backend_base_url;
  const bool driven = options.automation;
  options.automation_window_spec = [main_spec](const std::string& label) {
    if (label == main_spec.label) return main_spec;
    WindowSpec spec = main_spec;
    spec.label = label;
    if (label.rfind("chat-", 0) != 0) {
      // Anything else plays an outside page: private, no bridge.
      spec.bridge = false;
      spec.ephemeral = true;
      spec.url.clear();
      spec.background.clear();
    }
    return spec;
  };
  options.on_automation_window = [&shell_ptr](const std::string& label) {
    if (shell_ptr && (label == "main" || label.rfind("chat-", 0) == 0)) guard_app_window(*shell_ptr, label);
  };
#else
  (void)args;  // the product ignores its arguments
  const bool driven = false;
#endif

  if (!gtk_init_check(nullptr, nullptr)) {
    fatal_shell("无法连接图形界面");
    return 1;
  }
  if (file_size_limit_too_small()) {
    // Told before anything is written or drawn, in a window of the toolkit's own.
    std::cerr << "启动失败：" << kFileSizeLimitTooSmall << "\n";
    auto folder = xdg_data_dir(kAppIdentifier);
    run_start_failure_dialog(folder ? *folder : std::string("（未知）"), kFileSizeLimitTooSmall);
    return 1;
  }
  auto built = WebKitShell::create(options);
  if (!built) {
    fatal_shell(built.error());
    return 1;
  }
  std::unique_ptr<WebKitShell> shell = std::move(*built);
#ifdef TANDREL_AUTOMATION
  shell_ptr = shell.get();
#endif
  Runtime runtime;
  auto app = std::make_unique<App>(*shell, settings, runtime);
  App* app_ptr = app.get();
  shell->set_command_handler([app_ptr](Invoke call) { return handle_invoke(*app_ptr, std::move(call)); });

  if (!driven) {
    if (auto st = shell->create_window(main_spec); !st) {
      fatal_shell(st.error());
      return 1;
    }
    guard_app_window(*shell, main_spec.label);
  }
  // With automation the driver asks for the windows; the hook above guards them.

  if (auto st = setup_app(*app); !st) {
    std::cerr << "启动失败：" << st.error() << "\n";
    show_start_failure(*shell, main_spec.label, st.error());
    return 1;
  }
  show_start_notices(*app, *shell);
  guint present_watch = folder_holder ? serve_present_requests(*folder_holder, *shell) : 0;
  shell->run();
  if (present_watch) g_source_remove(present_watch);
  if (folder_holder) folder_holder->stop_listening();
  drop_present_requests();
  // No task resumes from here on, so nothing more is written; the store's
  // close is its last write, and then a later start may have the folder at
  // once. Network calls still in flight are abandoned: the blocking pool is
  // waited for only after the folder is let go.
  runtime.workers().stop();
  runtime.workers().join();
  close_store(*app);
  folder_holder.reset();
  runtime.stop();
  return 0;
}

}  // namespace

int app_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CommandLine cmd = parse_command_line(args);
#ifdef TANDREL_AUTOMATION
  // Test build only: a test that races two processes over one store sets a
  // busy timeout no load on the machine can outlast.
  if (const char* ms = std::getenv("TANDREL_TEST_BUSY_TIMEOUT_MS"); ms && std::atoi(ms) > 0)
    set_store_busy_timeout_ms(std::atoi(ms));
#endif
  if (cmd.mode != StartMode::kDesktop) return run_switch(cmd, std::cout, std::cerr);
  return desktop_main(args);
}

}  // namespace tandrel

int main(int argc, char** argv) {
  // A write past a file-size limit (`ulimit -f`) then fails with EFBIG, which
  // the store tells the user, instead of the kernel ending the program. Set
  // before anything starts: threads and the engine's processes inherit it.
  ::signal(SIGXFSZ, SIG_IGN);
  // Blocks of half a megabyte and more (snapshot texts and their copies) get
  // pages of their own, given back as soon as they are freed. By default the
  // bar rises to the largest block freed, and the worker threads' arenas then
  // keep megabytes of freed text for the rest of the run.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  tandrel::WebKitShell::prepare_process_environment();
  return tandrel::app_main(argc, argv);
}
