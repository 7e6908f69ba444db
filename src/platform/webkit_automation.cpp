// The WebDriver session of a test build: it asks for each window itself.
#include "webkit_shell_impl.hpp"

#include <cstdio>

#ifdef TANDREL_AUTOMATION
namespace tandrel {

WebKitWebView* ShellCallbacks::on_automation_view(WebKitAutomationSession*, gpointer data) {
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

void ShellCallbacks::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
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


}  // namespace tandrel
#endif
