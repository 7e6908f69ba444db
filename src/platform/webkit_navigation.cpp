// Where a window may go: the navigation filter, new-window requests, the load
// hook, and the test CA of private windows.
#include "webkit_shell_impl.hpp"

namespace tandrel {

gboolean ShellCallbacks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

GtkWidget* ShellCallbacks::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto handler = w->new_window;
  if (handler) guarded([&] { handler(u ? u : ""); });
  return nullptr;
}

void ShellCallbacks::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* w = static_cast<Window*>(data);
  auto hook = w->load_hook;
  const char* u = webkit_web_view_get_uri(view);
  if (hook) guarded([&] { hook(u ? u : ""); });
}

// A private window of a test build: a certificate issued by the test CA is
// accepted for its host in that window's session, and the load runs again.
gboolean ShellCallbacks::on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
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


}  // namespace tandrel
