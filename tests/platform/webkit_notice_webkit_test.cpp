// A notice's text as the toolkit lays it out under Xvfb: a path too long for
// one line wraps after its separators, never inside a name.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/webkit_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;

namespace {

// One X display and one GTK for the whole run.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!gui::find_program("Xvfb")) {
      missing = "Xvfb is not installed";
      return;
    }
    display.start();
    // Must be set before gtk_init_check, which opens the display named here.
    setenv("DISPLAY", display.name().c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) missing = "no GTK display";
  }
  void TearDown() override { display.stop(); }
  gui::Display display;
  std::string missing;
};
// The test framework owns and deletes the environment; this pointer only lets the test read the
// skip reason.
XServer* g_x = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

// A zero-width space, three bytes in UTF-8 (E2 80 8B); the erase length of 3 and the four-byte
// comparison in the test depend on that.
constexpr char kBreak[] = "\u200B";

std::string without_breaks(std::string text) {
  for (auto at = text.find(kBreak); at != std::string::npos; at = text.find(kBreak, at)) text.erase(at, 3);
  return text;
}

// The text label of the notice on screen, once it is laid out.
GtkLabel* notice_text_label() {
  GtkLabel* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(l->data));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    // The message area holds the heading first and the body text second, hence index 1. The label
    // still belongs to the dialog; only the list nodes are freed.
    if (GList* second = g_list_nth(labels, 1)) found = GTK_LABEL(second->data);
    g_list_free(labels);
  }
  g_list_free(windows);
  return found;
}

}  // namespace

TEST(Notices, ALongPathWrapsAfterItsSeparators) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  tandrel::testing::TempDir home;
  // Set before the shell is created, so that paths it derives from these variables fall in the
  // temporary directory, which is declared first and so outlives the shell.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  WebKitShell::Options options;
  options.app_identifier = "local.pellow.assistant";
  options.app_scheme = "tandrel";
  options.app_origin = "tandrel://localhost";
  options.is_app_url = [](std::string_view) { return false; };
  options.find_file = [](const std::string&) -> std::optional<WebKitShell::ServedFile> { return std::nullopt; };
  auto shell = WebKitShell::create(options);
  ASSERT_TRUE(shell) << shell.error();

  const std::string path =
      "/home/用户的主文件夹/a-rather-long-folder-name-for-the-users-home/and-one-more-level-below-it/.local/share/"
      "local.pellow.assistant/assistant.sqlite3.damaged-20261216-081500";
  const std::string text = "本地数据文件已损坏，已原样保留为 " + path + "，并已新建数据文件。";
  WebKitShell::Notice notice;
  notice.title = notice.heading = "Tandrel 提示";
  notice.text = text;
  (*shell)->show_notice(notice);

  GtkLabel* label = nullptr;
  // Layout happens in the GTK main loop, which nothing else runs here, so each attempt drains
  // pending events first. A width of 1 is what a widget reports before it has been given its real
  // size.
  ASSERT_TRUE(gui::eventually([&] {
    while (gtk_events_pending()) gtk_main_iteration();
    label = notice_text_label();
    return label && gtk_widget_get_allocated_width(GTK_WIDGET(label)) > 1;
  })) << "the notice never showed";

  const std::string shown = gtk_label_get_text(label);
  EXPECT_EQ(without_breaks(shown), text) << "the notice changed its text";
  // These are byte offsets, as is Pango's start_index, so they can be compared directly. The path
  // runs from the first slash to the full-width comma after it.
  const std::size_t begin = shown.find('/');
  const std::size_t end = shown.find("，", begin);
  ASSERT_NE(begin, std::string::npos);
  int breaks_in_path = 0;
  for (GSList* l = pango_layout_get_lines_readonly(gtk_label_get_layout(label)); l; l = l->next) {
    const auto start = static_cast<std::size_t>(static_cast<PangoLayoutLine*>(l->data)->start_index);
    if (start <= begin || start >= end) continue;
    ++breaks_in_path;
    // A line starting inside the path must directly follow a slash and its break: one byte plus
    // three. The message text ahead of the path keeps start - 4 from going below zero.
    EXPECT_EQ(shown.substr(start - 4, 4), std::string("/") + kBreak)
        << "a line starts inside a name: " << shown.substr(start, 20);
  }
  // Without this the test would pass when the label is wide enough to hold the path on one line
  // and the loop checks nothing.
  EXPECT_GE(breaks_in_path, 1) << "the path did not wrap";
}
