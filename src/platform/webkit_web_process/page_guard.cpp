// The guard of an outside window's web process: a request of the top page
// (its own load, a form it sends, a redirect's next hop) to an address the
// window's rule refuses never leaves. The window's navigation filter runs in
// the program before a navigation starts, but it cannot tell the top page
// from a frame, and a redirect's next hop is requested before the program
// hears of it; here both are known before the request is sent. Frames and the
// page's other loads keep to the page's own rules.
//
// The window loads nothing until this guard has answered its question with
// the window's rule, so a module that cannot load (a damaged file, a wrong
// build, a missing library) keeps the window from opening instead of leaving
// it unguarded.
#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>
#include <string_view>

#include "site_rule.hpp"
#include "webkit_page_guard.hpp"

namespace {

// Set once when the module starts; with no rule every top-page request is
// refused and the window's question goes unanswered.
std::unique_ptr<tandrel::SiteRule> g_rule;
GVariant* g_rule_data = nullptr;  // the rule as it came, answered back to the window

bool top_page_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (dest) return std::string_view(dest) == "document";
  // Without fetch metadata: the top page's own address (its load starts under
  // that address) or a redirect away from it.
  const char* page_uri = webkit_web_page_get_uri(page);
  if (!page_uri) return true;
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri && std::string_view(uri) == page_uri) return true;
  const char* from = redirected ? webkit_uri_response_get_uri(redirected) : nullptr;
  return from && std::string_view(from) == page_uri;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  if (!top_page_request(page, request, redirected)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  bool allowed = false;
  try {
    allowed = uri && g_rule && g_rule->allows(uri);
  } catch (...) {
    allowed = false;
  }
  // Cancelling the request instead would show an empty page in place of the
  // one the user was on.
  if (!allowed) webkit_uri_request_set_uri(request, tandrel::page_guard::kRefusedAddress);
  return FALSE;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string_view(name) != tandrel::page_guard::kHello || !g_rule_data) return FALSE;
  webkit_user_message_send_reply(message, webkit_user_message_new(tandrel::page_guard::kHello, g_rule_data));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

// The window's rule arrives as the list of its domains ("as").
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* rule_data = const_cast<GVariant*>(data);
  if (rule_data && g_variant_is_of_type(rule_data, G_VARIANT_TYPE(tandrel::page_guard::kRuleType))) {
    auto rule = std::make_unique<tandrel::SiteRule>();
    gsize n = 0;
    const gchar** list = g_variant_get_strv(rule_data, &n);
    for (gsize i = 0; i < n; ++i) rule->domains.emplace_back(list[i]);
    g_free(list);
    g_rule = std::move(rule);
    g_rule_data = g_variant_ref(rule_data);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
