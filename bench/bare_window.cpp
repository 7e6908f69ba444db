// The floor the program's paint and memory figures compare with: one WebKitGTK
// window showing one static page, nothing else. WebKitWebDriver starts it like
// the program (it must accept a session, so it enables automation and makes
// its window on the session's request); the page is file:// so no scheme
// handler or bridge is involved.
// Usage (by the driver): bench_bare_window --automation
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

WebKitWebView* make_view(WebKitAutomationSession*, gpointer context) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The program's main window size: both windows paint, and keep buffers for,
  // the same number of pixels.
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 900);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", TRUE, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  return view;
}

void started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(make_view), context);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(started), nullptr);
  gtk_main();
  g_object_unref(context);
  return 0;
}
