// What the user sees of a store fault, in the real program under Xvfb: a start
// that cannot go on says why in a window, a damaged store set aside is told in
// a window over the workspace, damage met while running, or a mark another
// process made, leaves the store as found through a normal close, and a save
// past a file-size limit tells its cause while the program runs on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/store.hpp"
#include "support/harness.hpp"
#include "support/offline.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/store_files.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

class StoreFaultWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    if (!find_program("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
    data_ = (fs::path(home_.path()) / ".local/share/local.pellow.assistant").string();
    fs::create_directories(data_);
    const std::string store = data_ + "/assistant.sqlite3";
    tandrel::testing::seed_signed_in_session(store);
    tandrel::testing::mark_demo_written(store);
  }

  std::string store() const { return data_ + "/assistant.sqlite3"; }

  // The real program on the test display, over this test's own folders.
  // The real program on the test display, over this test's own folders (where
  // the driver puts them too), started through `launcher` when given.
  void start(std::vector<std::string> launcher = {}) {
    const std::string home = home_.path();
    launcher.push_back(TANDREL_TEST_BINARY);
    program_.start(launcher, {{"DISPLAY", g_x->display.name()},
                              {"HOME", home},
                              {"XDG_DATA_HOME", home + "/.local/share"},
                              {"XDG_CONFIG_HOME", home + "/.config"},
                              {"XDG_CACHE_HOME", home + "/.cache"},
                              {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  }

  // The titles of the windows on the display (xwininfo prints them quoted).
  std::string window_tree() const {
    return run_reading({*find_program("xwininfo"), "-display", g_x->display.name(), "-root", "-tree"}, 1).first;
  }
  bool window_shown(const std::string& title) const {
    return window_tree().find("\"" + title + "\"") != std::string::npos;
  }
  void screenshot(const std::string& name) const {
    run_reading({*find_program("import"), "-display", g_x->display.name(), "-window", "root",
                 (fs::temp_directory_path() / ("tandrel-gui-" + name + ".png")).string()},
                1);
  }

  tandrel::testing::TempDir home_;
  std::string data_;
  Child program_;
};

TEST_F(StoreFaultWindows, AStartThatCannotGoOnSaysWhyInAWindow) {
  {
    auto db = open_store(store());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA user_version=9"));
  }
  start();
  ASSERT_TRUE(eventually([&] { return window_shown("Tandrel 无法启动"); })) << window_tree();
  screenshot("start-failure");
  EXPECT_GT(count_ink(grab_screen(g_x->display.name())).dark, 50) << "the window shows no text";
  // It waits for the user; the program has not gone on to run without its store.
  EXPECT_TRUE(program_.pid() > 0 && ::waitpid(program_.pid(), nullptr, WNOHANG) == 0);
}

TEST_F(StoreFaultWindows, ADamagedStoreSetAsideIsToldInAWindowOverTheWorkspace) {
  fs::resize_file(store(), fs::file_size(store()) / 2);
  start();
  ASSERT_TRUE(eventually([&] { return window_shown("Tandrel 提示"); })) << window_tree();
  bool kept = false;
  for (const auto& e : fs::directory_iterator(data_))
    kept = kept || e.path().filename().string().find("damaged") != std::string::npos;
  EXPECT_TRUE(kept);
  EXPECT_FALSE(window_shown("Tandrel 无法启动"));
  screenshot("damaged-store-notice");
  EXPECT_GT(count_ink(grab_screen(g_x->display.name())).dark, 50) << "the window shows no text";
}

// Closes the session's window as the user's close does. The driver may
// answer it as the end of the session: only what the program does counts.
void close_window(Session& s) {
  try {
    s.command("DELETE", "/window", std::nullopt, 60000);
  } catch (const std::exception&) {
  }
}

// Some process still has the file open.
bool open_anywhere(const fs::path& file) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(file, ec);
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) == wanted) return true;
    }
  }
  return false;
}

// A signed-in store in `data` without the demo, holding the shop "live-1" and
// `count` records of `kind`, one page apiece, the fifth carrying DAMAGE-ME.
void seed_store(const fs::path& data, const std::string& kind, int count) {
  const fs::path store = data / "assistant.sqlite3";
  fs::create_directories(data);
  tandrel::testing::seed_signed_in_session(store.string());
  tandrel::testing::mark_demo_written(store.string());
  auto db = open_store(store.string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(put_record(*db, "accounts", "live-1", "live-1",
                         {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "小店"}, {"mode", "live"}}));
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(put_record(*db, kind, "live-1", std::to_string(i),
                           {{"id", std::to_string(i)}, {"accountId", "live-1"},
                            {"title", i == 4 ? "DAMAGE-ME" : "好物"}, {"note", std::string(3000, 'n')}}));
}

// The store the next start kept aside in `data`, empty when none.
std::string kept_at_next_start(const fs::path& data) {
  tandrel::testing::Harness next(tandrel::testing::Harness::Options{.data_dir = data.string()});
  if (!next.ready()) return "";
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.find("damaged") != std::string::npos && name.ends_with(".sqlite3")) return e.path().string();
  }
  return "";
}

// Damage a read meets while the program runs, then a normal close (the main
// window closed): nothing was written into the damaged file, by a later save
// or by the close's checkpoint, so the next start keeps it byte for byte as
// it was found, with its -wal beside it.
TEST(StoreFaultExit, DamageMetWhileRunningThenANormalCloseKeepsTheStoreAsFound) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  tandrel::testing::TempDir home;
  const fs::path data = fs::path(home.path()) / ".local/share/local.pellow.assistant";
  const fs::path store = data / "assistant.sqlite3";
  seed_store(data, "items", 9);
  if (::testing::Test::HasFatalFailure()) return;
  tandrel::testing::damage_page_holding(store, "DAMAGE-ME");
  const std::string as_found = tandrel::testing::file_bytes(store);

  Driver driver;
  driver.start(g_x->display.name(), home.path());
  {
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"}, {"--backend-base-url", tandrel::testing::kNoBackendUrl});
    s.go("tandrel://localhost/index.html");
    // The page's first read of the workspace meets the damage.
    ASSERT_TRUE(eventually([&] { return store_damage_marked(store.string()); }));
    json renamed = s.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__bridge.invoke('request', { action: 'account_rename', payload: { accountId: 'live-1', name: '新名' } })"
        "  .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: e && e.message }));");
    EXPECT_EQ(renamed.value("error", ""), "本地数据文件已损坏") << renamed.dump();
    close_window(s);
    ASSERT_TRUE(eventually([&] { return !open_anywhere(store); })) << "the program never closed its store";
  }
  driver.stop(::testing::Test::HasFailure());
  EXPECT_TRUE(tandrel::testing::file_bytes(store) == as_found) << "the damaged store was written to";

  const std::string kept = kept_at_next_start(data);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(tandrel::testing::file_bytes(kept) == as_found);
  const std::string note = tandrel::testing::file_bytes(kept + ".damaged");
  EXPECT_NE(note.find("store: " + kept), std::string::npos) << note;
}

// Another process marks the store damaged while the program runs (it met the
// damage on a page the program never reads): from then on the program writes
// nothing, neither a save nor the close's checkpoint, and a save tells the
// user of the damage as one that met it would. The next start keeps the store
// and its -wal exactly as they were at the mark.
TEST(StoreFaultExit, AMarkAnotherProcessMadeWhileRunningStopsEveryWriteAndTheCloseKeepsTheStore) {
  if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
  tandrel::testing::TempDir home;
  const fs::path data = fs::path(home.path()) / ".local/share/local.pellow.assistant";
  const fs::path store = data / "assistant.sqlite3";
  seed_store(data, "probe", 9);  // a kind the program never reads
  if (::testing::Test::HasFatalFailure()) return;
  tandrel::testing::damage_page_holding(store, "DAMAGE-ME");

  const json rule = {{"accountId", "live-1"}, {"name", "问价"}, {"keywords", {"价格"}}, {"reply", "您好"}};
  auto save_rule = [&rule](Session& s) {
    return s.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__bridge.invoke('request', { action: 'rule_save', payload: arguments[0] })"
        "  .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: e && e.message }));",
        json::array({rule}));
  };
  std::string store_at_mark, wal_at_mark;
  Driver driver;
  driver.start(g_x->display.name(), home.path());
  {
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"}, {"--backend-base-url", tandrel::testing::kNoBackendUrl});
    s.go("tandrel://localhost/index.html");
    ASSERT_TRUE(eventually([&] {
      return s.run("return !!document.getElementById('app') && !document.querySelector('#app > .boot')") == true;
    }));
    json saved = save_rule(s);
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    ASSERT_FALSE(store_damage_marked(store.string())) << "the program met the damage itself";

    ASSERT_TRUE(tandrel::testing::mark_damaged_from_another_process(store.string(), "probe"));
    store_at_mark = tandrel::testing::file_bytes(store);
    wal_at_mark = tandrel::testing::file_bytes(store.string() + "-wal");
    ASSERT_FALSE(wal_at_mark.empty());

    json refused = save_rule(s);
    EXPECT_EQ(refused.value("error", ""), "本地数据文件已损坏") << refused.dump();
    EXPECT_TRUE(tandrel::testing::file_bytes(store) == store_at_mark) << "the save wrote into the marked store";
    EXPECT_TRUE(tandrel::testing::file_bytes(store.string() + "-wal") == wal_at_mark)
        << "the save wrote into the marked store's -wal";
    close_window(s);
    ASSERT_TRUE(eventually([&] { return !open_anywhere(store); })) << "the program never closed its store";
  }
  driver.stop(::testing::Test::HasFailure());
  EXPECT_TRUE(tandrel::testing::file_bytes(store) == store_at_mark) << "the close wrote into the marked store";
  EXPECT_TRUE(tandrel::testing::file_bytes(store.string() + "-wal") == wal_at_mark)
      << "the close changed the marked store's -wal";

  const std::string kept = kept_at_next_start(data);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(tandrel::testing::file_bytes(kept) == store_at_mark);
  EXPECT_TRUE(tandrel::testing::file_bytes(kept + "-wal") == wal_at_mark);
}

// The shop's stored name, empty when the shop is not there.
std::string stored_shop_name(const fs::path& store) {
  auto db = open_store(store.string());
  if (!db) return "";
  auto shop = find_record(*db, "accounts", "live-1", "live-1");
  return shop && *shop ? (*shop)->value("name", "") : "";
}

// Renames the shop "live-1" through its dialog on the accounts page, as a
// user does: the field cleared, the name typed key by key, 保存 clicked.
void rename_in_dialog(Session& s, const std::string& name) {
  s.run("document.querySelector('.nav-item[data-page=\"accounts\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] {
    return s.run("return !!document.querySelector('[data-action=\"rename\"][data-account=\"live-1\"]');") == true;
  }));
  auto element = [&](const std::string& selector) {
    json found = s.command("POST", "/element", json{{"using", "css selector"}, {"value", selector}});
    return found.begin()->get<std::string>();
  };
  s.command("POST", "/element/" + element("[data-action=\"rename\"][data-account=\"live-1\"]") + "/click");
  // Open, done with its opening, and the field focused with its text selected.
  ASSERT_TRUE(eventually([&] {
    return s.run("const d = document.querySelector('#modal wa-dialog');"
                 "const inner = d && d.shadowRoot && d.shadowRoot.querySelector('dialog');"
                 "const f = document.getElementById('new-name');"
                 "if (!inner || !d.open || !inner.open || inner.classList.contains('show') || !f) return false;"
                 "f.focus(); f.select(); return document.activeElement === f;") == true;
  }));
  s.command("POST", "/element/" + element("#new-name") + "/value", json{{"text", name}});
  ASSERT_TRUE(eventually([&] { return s.run("return document.getElementById('new-name')?.value;") == name; }));
  s.run("document.getElementById('toast').textContent = ''; return true;");
  s.command("POST", "/element/" + element("#modal [data-action=\"save-name\"]") + "/click");
}

// The program under a small file-size limit, started as a user's shell
// starts it (prlimit, with the signal a write past the limit raises at its
// default, which ends the process): the limit also bounds the memory files
// the engine draws through, so the start says why in a window of its own and
// waits for the user, writing nothing; the store keeps what it held, and the
// next start without the limit shows the workspace and saves.
TEST_F(StoreFaultWindows, UnderASmallFileSizeLimitTheStartSaysWhyAndTheNextStartSaves) {
  auto prlimit = find_program("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  {
    auto db = open_store(store());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(put_record(*db, "accounts", "live-1", "live-1",
                           {{"id", "live-1"}, {"accountId", "live-1"}, {"name", "小店"}, {"mode", "live"}}));
  }
  const std::string as_found = tandrel::testing::file_bytes(store());
  // Inherited through prlimit, as from a shell.
  ::signal(SIGXFSZ, SIG_DFL);
  start({*prlimit, "--fsize=16384", "--"});
  ASSERT_TRUE(eventually([&] { return window_shown("Tandrel 无法启动"); })) << window_tree();
  screenshot("file-size-limit-start");
  EXPECT_GT(count_ink(grab_screen(g_x->display.name())).dark, 50) << "the window shows no text";
  EXPECT_TRUE(program_.pid() > 0 && ::waitpid(program_.pid(), nullptr, WNOHANG) == 0) << "the program was ended";
  EXPECT_TRUE(tandrel::testing::file_bytes(store()) == as_found) << "the start wrote to the store";
  program_.stop();
  EXPECT_EQ(stored_shop_name(store()), "小店");

  const std::string typed = "Renamed shop 42";
  Driver driver;
  driver.start(g_x->display.name(), home_.path());
  {
    Session s(driver.base(), TANDREL_TEST_BINARY, {"main"}, {"--backend-base-url", tandrel::testing::kNoBackendUrl});
    s.go("tandrel://localhost/index.html");
    ASSERT_TRUE(eventually([&] { return s.run("return !!document.querySelector('.sidebar')") == true; }));
    rename_in_dialog(s, typed);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return stored_shop_name(store()) == typed; })) << stored_shop_name(store());
    EXPECT_TRUE(eventually([&] { return s.run("return !document.getElementById('new-name');") == true; }));
  }
  driver.stop(::testing::Test::HasFailure());
}

}  // namespace
