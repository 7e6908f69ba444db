// Notices in windows of their own: what start-up has to tell the user, a
// start that cannot go on, and a window that could not open.
#include "webkit_shell_impl.hpp"

#include <algorithm>

namespace tandrel {

namespace {

// Characters a path in our texts is made of: not blanks, and not the
// punctuation of the Chinese text around it (a folder's name may be Chinese).
bool path_char(gunichar c) {
  if (g_unichar_isspace(c)) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;  // general punctuation: quotes, dashes, ellipsis
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  if (c >= 0xFF00 && c <= 0xFFEF) return false;  // full-width forms: ，：（）
  return true;
}

struct Wrapped {
  std::string text;
  PangoAttrList* attrs;  // owned by the caller
};

// A long path wraps after one of its separators, never inside a name: a break
// is offered after each "/" (a zero-width space; the engine offers none before
// "." of a hidden folder) and none within the names between them.
Wrapped wrap_paths_at_separators(const std::string& text) {
  static const char kBreak[] = "\u200B";
  Wrapped out{{}, pango_attr_list_new()};
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    bool slash = false;
    while (p < end && path_char(g_utf8_get_char_validated(p, end - p))) {
      slash = slash || *p == '/';
      p = g_utf8_next_char(p);
    }
    if (run == p) {
      const char* next = g_utf8_next_char(p);
      if (next > end || next <= p) next = p + 1;
      out.text.append(p, next);
      p = next;
      continue;
    }
    if (!slash) {
      out.text.append(run, p);
      continue;
    }
    std::size_t name_start = out.text.size();
    for (const char* c = run; c < p; ++c) {
      out.text.push_back(*c);
      if (*c != '/' || c + 1 == p) continue;
      PangoAttribute* whole = pango_attr_allow_breaks_new(FALSE);
      whole->start_index = static_cast<guint>(name_start);
      whole->end_index = static_cast<guint>(out.text.size());
      pango_attr_list_insert(out.attrs, whole);
      out.text += kBreak;
      name_start = out.text.size();
    }
    PangoAttribute* last = pango_attr_allow_breaks_new(FALSE);
    last->start_index = static_cast<guint>(name_start);
    last->end_index = static_cast<guint>(out.text.size());
    pango_attr_list_insert(out.attrs, last);
  }
  return out;
}

}  // namespace

GtkWidget* WebKitShell::build_notice(const Notice& notice) {
  Window* main = find("main");
  GtkWindow* parent = main && main->guard != Window::Guard::kAsking ? GTK_WINDOW(main->window) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, notice.error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_NONE, "%s", notice.heading.c_str());
  // Our own label: the toolkit's stock one follows the system language.
  gtk_dialog_add_button(GTK_DIALOG(dialog), notice.button.c_str(), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  Wrapped wrapped = wrap_paths_at_separators(notice.text);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", wrapped.text.c_str());
  // The message area holds the heading's label, then the text's.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  if (GList* second = g_list_nth(labels, 1); second && GTK_IS_LABEL(second->data))
    gtk_label_set_attributes(GTK_LABEL(second->data), wrapped.attrs);
  g_list_free(labels);
  pango_attr_list_unref(wrapped.attrs);
  if (parent && gtk_widget_get_visible(GTK_WIDGET(parent))) {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // Nothing of ours to stay above: it must not go under other programs' windows.
    if (!parent) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  }
  notices_.push_back(dialog);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto& open = static_cast<WebKitShell*>(data)->notices_;
                     open.erase(std::remove(open.begin(), open.end(), gone), open.end());
                   }),
                   this);
  return dialog;
}

void WebKitShell::show_notice(const Notice& notice) {
  GtkWidget* dialog = build_notice(notice);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void WebKitShell::show_notice_and_wait(const Notice& notice) {
  GtkWidget* dialog = build_notice(notice);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Notices stay above the main window when it is brought forward (a later
// start of the program does that).
void WebKitShell::raise_notices() {
  for (GtkWidget* notice : notices_) gtk_window_present(GTK_WINDOW(notice));
}

}  // namespace tandrel
