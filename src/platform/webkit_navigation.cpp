// Where a window may go: the navigation filter, new-window requests, the load
// hook, and the test CA of private windows.
#include "webkit_shell_impl.hpp"

#include "webkit_page_guard.hpp"

#include <utility>

namespace tandrel {

namespace {

// Schemes a frame of a page may load. A navigation the filter refuses to
// another scheme (an app link, mailto:) is refused at once, as no frame needs it.
bool frame_scheme(const std::string& uri) {
  for (const char* scheme : {"http:", "https:", "about:", "data:", "blob:"})
    if (uri.rfind(scheme, 0) == 0) return true;
  return false;
}

}  // namespace

// The filter decides where the window goes, not what its frames load. WebKit's
// navigation action does not say which frame it is for, so in a window of
// outside pages an address the filter refuses is let on and held: a frame
// loads it under the page's own rules, while the main frame's load of it is
// stopped as soon as it starts (or at its response). In a guarded window the
// guard in the web process has already kept that load's request from leaving
// (see webkit_web_process/); there a plain-http address, which no frame of an
// https page may load either, is refused at once. App windows refuse at once,
// so nothing they refuse reaches the network; their pages' frames are
// governed by the page's CSP.
gboolean ShellCallbacks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (w->held.empty() || !webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* u = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!u || !w->held.count(u)) return FALSE;
    w->held.erase(u);
    w->stopped = true;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = u ? u : "";
  // Before its guard answered, a window goes nowhere but the empty page the question needs.
  if (w->guard == Window::Guard::kAsking) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri == "about:blank")
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The shell never opens a window by itself; the handler only learns of it.
    auto handler = w->new_window;
    webkit_policy_decision_ignore(decision);
    if (handler) guarded([&] { handler(uri); });
    return TRUE;
  }
  // Copy first: the filter may close this very window.
  auto filter = w->filter;
  std::uint64_t id = w->id;
  WebKitShell* shell = w->shell;
  bool allowed = true;
  if (filter) guarded([&] { allowed = filter(uri); }, &allowed);
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else if (!w->bridge && frame_scheme(uri) && by_id(shell, id) == w && !(w->guarded && uri.rfind("http:", 0) == 0)) {
    w->held.insert(uri);
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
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
  auto* w = static_cast<Window*>(data);
  if (w->guard == Window::Guard::kAsking) {
    // The empty page is up, so is the web process and its guard, if it loaded.
    if (event == WEBKIT_LOAD_FINISHED) ask_guard(w);
    return;
  }
  const char* u = webkit_web_view_get_uri(view);
  // Only the main frame's loads are reported here.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    if (u && w->held.count(u)) {
      w->held.erase(u);
      w->stopped = true;
      webkit_web_view_stop_loading(view);
    } else if (event == WEBKIT_LOAD_STARTED) {
      w->stopped = false;
    }
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->held.clear();
    return;
  }
  // A load the filter stopped ends here: the window stayed where it was.
  if (std::exchange(w->stopped, false)) return;
  auto hook = w->load_hook;
  if (hook) guarded([&] { hook(u ? u : ""); });
}

// The guard's refusal of a top-page request fails the load: the page stays
// where it was, without the engine's error page in its place.
gboolean ShellCallbacks::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                        gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->guard == Window::Guard::kAsking) {
    fail_guard_later(w, std::string("the empty page failed: ") + (error && error->message ? error->message : ""));
    return TRUE;
  }
  if (!failing_uri || std::string_view(failing_uri) != page_guard::kRefusedAddress) return FALSE;
  w->stopped = true;
  return TRUE;
}

#ifdef TANDREL_AUTOMATION
// A private window of a test build: a certificate issued by the test CA is
// accepted in that window's session for its host and every other name it
// carries (a frame's TLS failure reaches no handler), and the load runs again.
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
  if (problems != 0) {
    g_object_unref(ca);
    return FALSE;
  }
  WebKitWebContext* context = webkit_web_view_get_context(view);
  w->trusted_hosts.insert(host);
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  if (GPtrArray* names = g_tls_certificate_get_dns_names(certificate)) {
    for (guint i = 0; i < names->len; ++i) {
      gsize size = 0;
      auto* data = static_cast<const char*>(g_bytes_get_data(static_cast<GBytes*>(names->pdata[i]), &size));
      std::string name(data ? data : "", data ? size : 0);
      if (name.empty() || name == host) continue;
      GSocketConnectable* other = g_network_address_new(name.c_str(), 443);
      GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, other, ca);
      g_object_unref(other);
      if (flags != 0) continue;
      w->trusted_hosts.insert(name);
      webkit_web_context_allow_tls_certificate_for_host(context, certificate, name.c_str());
    }
    g_ptr_array_unref(names);
  }
  g_object_unref(ca);
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}
#endif

void WebKitShell::navigate(const std::string& label, const std::string& url) {
  Window* w = find(label);
  if (!w) return;
  if (w->guard == Window::Guard::kAsking) w->pending = url;
  else webkit_web_view_load_uri(w->view, url.c_str());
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
