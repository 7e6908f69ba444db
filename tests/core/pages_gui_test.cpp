// The business pages of the seeded demo workspace in the real program under Xvfb:
// every page renders on screen without a script error or a policy violation, and a
// workbook goes through the one-shot reader, the preview and the import.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "tandrel://localhost/index.html";

// Holds the X display shared by the tests of this run. A tool that is not installed is noted in
// `missing` instead of failing here, and PagesGuiTest::SetUp turns that note into a skip. With a
// note set, the display is not started.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!find_program("Xvfb")) missing = "Xvfb is not installed";
    else if (!find_program("WebKitWebDriver")) missing = "WebKitWebDriver is not installed (package webkit2gtk-driver)";
    else if (!find_program("import")) missing = "import (imagemagick) is not installed";
    if (missing.empty()) display.start();
  }
  void TearDown() override { display.stop(); }
  Display display;
  std::string missing;
};

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it, so this pointer is for reading only.
// The call returns the base type, hence the cast.
XServer* g_x = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

// Collects script errors, rejected promises, policy violations and error toasts
// from the moment it is installed.
constexpr const char* kWatch = R"js(
  if (!window.__watch) {
    window.__watch = [];
    addEventListener('error', (e) => window.__watch.push('error: ' + e.message));
    addEventListener('unhandledrejection', (e) => window.__watch.push('rejection: ' + (e.reason && e.reason.message || e.reason)));
    document.addEventListener('securitypolicyviolation', (e) => window.__watch.push('csp: ' + e.violatedDirective + ' ' + e.blockedURI));
    const original = console.error;
    console.error = (...args) => { window.__watch.push('console: ' + args.join(' ')); original.apply(console, args); };
    new MutationObserver(() => {
      const t = document.getElementById('toast');
      if (t && t.classList.contains('error')) window.__watch.push('toast: ' + t.textContent);
    }).observe(document.getElementById('toast'), { attributes: true, childList: true, characterData: true, subtree: true });
  }
  return true;)js";

// Gives each test its own home folder, driver and session, with the page already in the demo
// workspace and the error watch running.
class PagesGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves SetUp at once and the test body does not run, but TearDown still does.
    // It must therefore cope with a null session_, a driver that was not started and an empty
    // home_.
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    // The process id and the test name keep runs that share the temp folder apart.
    home_ = fs::temp_directory_path() / ("tandrel-pages-gui-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by an earlier run could otherwise bring old
    // data into this one.
    fs::remove_all(home_);
    const fs::path data = home_ / ".local/share/local.pellow.assistant";
    fs::create_directories(data);
    // Signed in to the app account, so the page opens the workspace instead of the gate.
    tandrel::testing::seed_signed_in_session((data / "assistant.sqlite3").string());
    // The database has to be seeded before the program starts with this home. The driver comes
    // before the session, which needs its base address.
    driver_.start(g_x->display.name(), home_);
    session_ = std::make_unique<Session>(driver_.base(), TANDREL_TEST_BINARY, std::vector<std::string>{"main"});
    session_->go(kIndex);
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.sidebar')") == true; },
                           std::chrono::seconds(30)))
        << "the workspace never opened";
    // The sidebar wait has to come first: the watch observes the #toast element, and observe()
    // throws when given null. The watch lives in `window`, so reloading the page after this point
    // loses it.
    s().run(kWatch);
    // The demo workspace, as a new user finds it.
    s().run("document.querySelector('.mode-switch [data-mode=\"demo\"]').click(); return true;");
    ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.mode-banner')") == true; }));
  }
  void TearDown() override {
    // The session ends while the driver that serves it is still running. Removal takes an
    // error_code so that a file still in use does not throw out of TearDown.
    session_.reset();
    driver_.stop();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  Session& s() { return *session_; }

  // A lost watch comes back as ['watch missing'], which differs from the empty array the tests
  // expect, so a reloaded page fails the check instead of passing unobserved.
  json watched() { return s().run("return window.__watch || ['watch missing'];"); }

  // Switches the page through its navigation entry and waits for its body.
  void go_to(const std::string& key) {
    s().run("document.querySelector('.nav-item[data-page=\"' + arguments[0] + '\"]').click(); return true;", {key});
    // A failed assertion in this helper only returns from go_to; the calling test carries on with
    // its own checks.
    ASSERT_TRUE(eventually([&] {
      return s().run("const a = document.querySelector('.nav-item.active');"
                     "return !!a && a.getAttribute('data-page') === arguments[0]"
                     " && document.getElementById('view').textContent.trim().length > 0;",
                     {key}) == true;
    })) << key;
    // The first frame callback runs before the page is painted and the second one a frame later,
    // so a screen grab after this call sees the new page and not the previous one.
    s().run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  }

  // The screen as the user sees it; kept as a file when a folder is named for review.
  Ink screen_ink(const std::string& name) {
    // Grabs the X display and not a WebDriver snapshot, so what is counted is what really reached
    // the screen.
    Image img = grab_screen(g_x->display.name());
    if (const char* dir = std::getenv("TANDREL_SCREENSHOT_DIR")) {
      std::ofstream out(fs::path(dir) / (name + ".ppm"), std::ios::binary);
      // Binary PPM: width, height and the largest sample value as text, then three raw bytes a
      // pixel. If the folder cannot be written, the stream fails quietly and the test result is
      // unchanged.
      out << "P6\n" << img.width << " " << img.height << "\n255\n" << img.rgb;
    }
    return count_ink(img);
  }

  fs::path home_;
  Driver driver_;
  // Declared after driver_, so it is also destroyed before it if TearDown did not get that far.
  std::unique_ptr<Session> session_;
};

// A file that cannot be opened reads as an empty string, so the caller has to check for that.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Three bytes become four characters of six bits. "Man" is 0x4D616E, which splits into 19, 22, 5
// and 46 and gives "TWFu".
std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be sign-extended and spoil the bits of its
    // neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=". "M" alone is
  // 0x4D0000, so 19 and 16, and becomes "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

TEST_F(PagesGuiTest, EveryBusinessPageOfTheDemoWorkspaceShowsWithoutErrors) {
  struct Page {
    const char* key;
    const char* marker;  // a selector that only this page draws
  } pages[] = {
      {"home", ".stat-card"},       {"orders", ".order-table"},  {"items", ".product-grid"},
      {"rules", ".rule-grid"},      {"accounts", ".account-grid"}, {"logs", "#view .card"},
      {"rental", ".rental-grid .rental-bar"}, {"devices", ".device-table tbody tr"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.key);
    go_to(p.key);
    EXPECT_EQ(s().run("return !!document.querySelector(arguments[0]);", {p.marker}), true);
    Ink ink = screen_ink(std::string("page-") + p.key);
    // The marker proves that the element exists; the count of dark pixels proves that the page was
    // painted.
    EXPECT_GT(ink.dark, 2000) << "the page shows little text";
  }
  // The rental board of the seeded shops: bookings laid out from script, the today line placed.
  go_to("rental");
  // `every` is true for an empty list, so `placed` means something only together with the check
  // that there is at least one bar.
  auto board = s().run(
      "const bars = [...document.querySelectorAll('.rental-bar')];"
      "return { bars: bars.length, placed: bars.every((b) => b.style.gridColumn.includes('/')),"
      " today: !!document.querySelector('.rental-today-line') && document.querySelector('.rental-today-line').style.left !== '',"
      " paging: document.querySelector('.list-pagination span').textContent };");
  EXPECT_GT(board["bars"].get<int>(), 0) << board.dump();
  EXPECT_EQ(board["placed"], true);
  EXPECT_EQ(board["today"], true);
  EXPECT_NE(board["paging"].get<std::string>().find("台设备"), std::string::npos) << board.dump();
  // Covers the whole walk through the pages. Comparing with an empty array prints the recorded
  // messages when it fails.
  EXPECT_EQ(watched(), json::array());
}

TEST_F(PagesGuiTest, AWorkbookIsReadInTheWorkerPreviewedAndImported) {
  const std::string bytes = read_file(fs::path(TANDREL_SOURCE_DIR) / "tests/core/data/two-devices.xlsx");
  ASSERT_FALSE(bytes.empty());
  // Narrow the shop filter to a rental shop, so the import needs no chooser.
  auto shop = s().run(
      "const o = document.querySelector('#account-filter wa-option[value^=\"demo-rental-\"]');"
      "if (!o) return '';"
      "const f = document.getElementById('account-filter'); f.value = o.getAttribute('value');"
      "f.dispatchEvent(new Event('change', { bubbles: true })); return o.getAttribute('value');");
  ASSERT_TRUE(shop.is_string() && !shop.get<std::string>().empty()) << "the demo workspace has no rental shop";
  go_to("devices");
  // The file chooser is answered by setting the file on the page's own file input.
  s().run(
      "const click = HTMLInputElement.prototype.click;"
      "HTMLInputElement.prototype.click = function () { if (this.type === 'file') window.__fileInput = this; else click.call(this); };"
      "document.querySelector('[data-action=\"rental-excel-open\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.getElementById('device-import-root');") == true; }));
  s().run("document.querySelector('[data-action=\"rental-excel-file\"]').click(); return true;");
  // The replaced click() parks the page's file input in window.__fileInput instead of opening a
  // native dialog.
  ASSERT_TRUE(eventually([&] { return s().run("return !!window.__fileInput;") == true; }));
  // Script arguments travel as JSON, which cannot carry raw bytes, so the workbook goes over as
  // base64 and is rebuilt one character code per byte. Assigning `files` from script fires no
  // event, so `change` is dispatched by hand.
  s().run(
      "const bin = atob(arguments[0]); const bytes = new Uint8Array(bin.length);"
      "for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);"
      "const list = new DataTransfer(); list.items.add(new File([bytes], 'two-devices.xlsx'));"
      "window.__fileInput.files = list.files; window.__fileInput.dispatchEvent(new Event('change')); return true;",
      {base64(bytes)});
  // The preview is ready once the counts are shown and the commit button is enabled. On failure
  // the message carries the text of the dialog, which tells why.
  ASSERT_TRUE(eventually(
      [&] {
        return s().run("const b = document.querySelector('[data-action=\"rental-excel-commit\"]');"
                       "return !!document.querySelector('.import-counts') && !!b && !b.disabled;") == true;
      },
      std::chrono::seconds(25)))
      << s().run("const r = document.getElementById('device-import-root'); return r ? r.textContent : '';").dump();
  // Called for the kept screenshot; the ink count is not used.
  screen_ink("import-preview");
  // Whitespace is stripped from the counts, so the comparison below does not depend on how the
  // markup is spaced.
  auto preview = s().run(
      "return { counts: document.querySelector('.import-counts').textContent.replace(/\\s+/g, ''),"
      " commit: document.querySelector('[data-action=\"rental-excel-commit\"]').textContent };");
  EXPECT_NE(preview["counts"].get<std::string>().find("共2台通过2问题0"), std::string::npos) << preview.dump();
  EXPECT_EQ(preview["commit"], "导入 2 台设备");
  s().run("document.querySelector('[data-action=\"rental-excel-commit\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] {
    return s().run("const t = document.getElementById('toast'); return t.textContent === '已导入 2 台设备';") == true;
  }));
  // The imported devices are stored: the devices page finds them by their serial.
  ASSERT_TRUE(eventually([&] { return s().run("return !document.getElementById('device-import-root');") == true; }));
  s().run(
      "const q = document.getElementById('device-management-query'); q.value = 'GUI-IMPORT';"
      "document.querySelector('[data-action=\"rental-manage-search\"]').click(); return true;");
  ASSERT_TRUE(eventually([&] {
    return s().run("return [...document.querySelectorAll('.device-table .serial')].some((c) => c.textContent === 'GUI-IMPORT-001');") ==
           true;
  })) << "the imported device is not listed";
  EXPECT_EQ(watched(), json::array());
}
