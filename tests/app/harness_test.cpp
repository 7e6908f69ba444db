// Start-up through the harness (the hook's order and failures) and the
// harness's own line protocol: events, shell lines and controls.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/store.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"
#include "app/windows.hpp"

using namespace tandrel;
using namespace tandrel::testing;

namespace {

// Gives back a data folder that already holds a signed-in session. expires_at is in milliseconds
// on the now_ms() clock; with the default 0 the session still counts as connected after start-up.
std::string seeded_data(TempDir& dir, std::int64_t expires_at = 0) {
  SeededSession s;
  s.expires_at = expires_at;
  return signed_in_data_dir(dir.path(), s);
}

// Returns void because ASSERT_TRUE needs it. A failed assertion ends only this function, so the
// caller carries on and starts its harness without the shop.
void seed_shop(const std::string& data, const std::string& id) {
  auto db = open_store(data + "/assistant.sqlite3");
  ASSERT_TRUE(db) << db.error();
  json shop = {{"id", id}, {"accountId", id}, {"name", "小店"}, {"mode", "live"}, {"status", "online"}};
  auto put = put_record(*db, "accounts", id, id, shop);
  ASSERT_TRUE(put) << put.error();
}

// A signed-in workspace holding the shop "live-1".
std::unique_ptr<Harness> harness_with_shop(TempDir& dir) {
  // The order matters: the session folder comes first, the shop goes into the store inside it, and
  // the harness starts last so that it finds both. The caller's TempDir must outlive the returned
  // harness, so tests declare it first.
  std::string data = seeded_data(dir);
  seed_shop(data, "live-1");
  return std::make_unique<Harness>(Harness::Options{.data_dir = data});
}

}  // namespace

TEST(Startup, CreatesTheDataFolderPrivateAndTheStoreInIt) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  EXPECT_EQ(h.first_line(), json({{"ready", true}}));
  // The word struct is needed because stat also names the function called on the next line.
  struct stat st {};
  ASSERT_EQ(::stat(h.data_dir().c_str(), &st), 0);
  // The mask drops the file type bits: a private folder reads 040700, and 040700 & 0777 leaves
  // 0700, access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(h.db_path()));
  EXPECT_EQ(h.stop(), 0);
}

TEST(Startup, AnExistingDataFolderIsMadePrivate) {
  // The web views' storage can create the folder before start-up does.
  TempDir dir;
  std::filesystem::path data = dir / "data";
  // The mode of a new folder depends on the umask, so the chmod below fixes it at 0755. Under a
  // umask of 077 the folder would already be 0700 and the test would prove nothing.
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0755);
  Harness h(Harness::Options{.data_dir = data.string()});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(h.stop(), 0);
}

TEST(Startup, FailedStepEndsWithItsText) {
  TempDir dir;
  // The data folder cannot be created below a plain file.
  std::ofstream(dir / "file") << "x";
  {
    // "file" is a plain file, so "file/data" can never become a folder. The block ends this
    // harness before the second case starts its own.
    Harness h(Harness::Options{.data_dir = dir / "file/data"});
    EXPECT_FALSE(h.ready());
    ASSERT_TRUE(h.setup_error().has_value());
    EXPECT_NE(h.setup_error()->find("file/data"), std::string::npos) << *h.setup_error();
    // A failed start ends the process by itself, so the test waits for exit code 1 instead of
    // calling stop().
    EXPECT_EQ(h.wait_exit(), 1);
    // The whole object is compared, so the line may hold nothing but the error text, and no other
    // output may follow it.
    EXPECT_EQ(h.first_line(), json({{"setup_error", *h.setup_error()}}));
    EXPECT_TRUE(h.lines().empty());
  }
  // The store cannot open where its file name is taken by a folder; the text
  // is the store's own.
  std::string data = dir / "data";
  std::filesystem::create_directories(data + "/assistant.sqlite3");
  // Opening the same path directly yields the expected text. Both sides use the same data string,
  // so a path inside the message matches too.
  auto direct = open_store(data + "/assistant.sqlite3");
  ASSERT_FALSE(direct);
  Harness h(Harness::Options{.data_dir = data});
  EXPECT_FALSE(h.ready());
  // An empty optional never equals a string, so this also fails when no error was reported.
  EXPECT_EQ(h.setup_error(), direct.error());
  EXPECT_EQ(h.wait_exit(), 1);
}

TEST(Startup, BadSettingsNeverStart) {
  Harness h(json{{"httpTimeoutMs", "soon"}});
  EXPECT_FALSE(h.ready());
  ASSERT_TRUE(h.setup_error().has_value());
  // Only the setting's name is looked for, which leaves the rest of the wording free to change.
  EXPECT_NE(h.setup_error()->find("httpTimeoutMs"), std::string::npos) << *h.setup_error();
  EXPECT_EQ(h.wait_exit(), 1);
}

TEST(Startup, BindsTheSessionAndRegistersEverySharedObjectBeforeReady) {
  TempDir dir;
  Harness h(Harness::Options{.data_dir = seeded_data(dir)});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  // Sent at once after ready; each one needs a different shared object, and a
  // missing one would fail the call instead of answering.
  long snapshot = h.send_call("snapshot", json::object());                  // service::State, cloud::Backup
  long auth = h.send_call("app_auth_status", json::object());               // product_auth::Auth, bound session
  long login = h.send_call("login_status", json::object());                 // login::Monitor
  long scoped = h.send_call("window_context", json::object(), "chat-0123");  // windows::Windows
  // All four calls went out before this first wait. Replies are picked by id, so each check reads
  // the answer to its own call.
  CallResult r = h.wait_reply(snapshot);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_TRUE(r.value["cloudBackup"]["running"].is_boolean()) << r;
  r = h.wait_reply(auth);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(r.value["connected"], true) << r;
  EXPECT_EQ(r.value["user"]["id"], "user-1") << r;
  r = h.wait_reply(login);
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(r.value["phase"], "idle") << r;
  EXPECT_EQ(r.value["revision"], 0) << r;
  r = h.wait_reply(scoped);
  // No window "chat-0123" was opened here, so a refusal is the right answer. Matching its exact
  // text tells it apart from a call that failed for another reason.
  EXPECT_EQ(r.error, "当前窗口无权访问本地数据") << r;
}

TEST(HarnessProtocol, EventsGoToEveryOpenWindow) {
  TempDir dir;
  auto harness = harness_with_shop(dir);
  Harness& h = *harness;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  CallResult opened = h.call("window_open", {{"accountId", "live-1"}, {"sessionId", ""}});
  ASSERT_TRUE(opened.ok) << opened;
  // The label is computed from the same account and session as the window_open call, so it must
  // name the window that call opened.
  const std::string label = windows::chat_window_label("live-1", "");
  auto open = h.wait_shell("open", label);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ((*open)["url"], "tandrel://localhost/index.html");
  EXPECT_EQ((*open)["bridge"], true);

  // Drops the lines written while the window opened, so that the count of two below covers the
  // rename alone.
  h.clear_lines();
  CallResult renamed = h.call("account_rename", {{"accountId", "live-1"}, {"name", "新名字"}});
  ASSERT_TRUE(renamed.ok) << renamed;
  ASSERT_TRUE(h.wait_event("workspace-changed", label).has_value());
  auto events = h.events("workspace-changed");
  // Must be an ASSERT, because the checks below index both entries.
  ASSERT_EQ(events.size(), 2u);
  // The source is "main" in both copies, including the one delivered to the chat window, so it
  // does not name the receiver.
  for (const auto& e : events) EXPECT_EQ(e["payload"], json({{"source", "main"}})) << e;
  EXPECT_EQ(events[0]["window"], label);
  EXPECT_EQ(events[1]["window"], "main");
}

TEST(HarnessProtocol, DestroyFiresTheDestroyedListener) {
  TempDir dir;
  auto harness = harness_with_shop(dir);
  Harness& h = *harness;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  ASSERT_TRUE(h.call("window_open", {{"accountId", "live-1"}, {"sessionId", ""}}).ok);
  const std::string label = windows::chat_window_label("live-1", "");
  // Shows that the window has access while it exists. The same call is repeated after the destroy,
  // so the refusal there can only come from the window being gone.
  CallResult bound = h.call("window_context", json::object(), label);
  ASSERT_TRUE(bound.ok) << bound;
  EXPECT_EQ(bound.value["accountId"], "live-1");

  auto ack = h.control({{"control", "destroy"}, {"window", label}});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)["ok"], true);
  CallResult after = h.call("window_context", json::object(), label);
  EXPECT_EQ(after.error, "当前窗口无权访问本地数据") << after;

  // The label no longer names a window, so the second destroy is answered with ok false.
  auto again = h.control({{"control", "destroy"}, {"window", label}});
  EXPECT_EQ((*again)["ok"], false);
}

TEST(HarnessProtocol, NavigateRunsTheWindowFilter) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"tandrel://localhost/index.html", true},
      {"https://www.pellow.example/", false},
      {"tandrel://evil.example/index.html", false},
  };
  // The third address has the right scheme but a foreign host, so a filter that looked at the
  // scheme alone would fail here.
  for (const auto& c : cases) {
    auto answer = h.control({{"control", "navigate"}, {"window", "main"}, {"url", c.url}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["control"], "navigate");
    EXPECT_EQ((*answer)["window"], "main");
    EXPECT_EQ((*answer)["url"], c.url);
    EXPECT_EQ((*answer)["allowed"], c.allowed) << c.url;
  }
  // A refused navigation leaves the page where it was: calls still pass the origin check.
  CallResult r = h.call("app_auth_status", json::object());
  EXPECT_TRUE(r.ok) << r;
  // A call that says it comes from an outside page is refused by the dispatcher.
  CallResult outside = h.call("app_auth_status", json::object(), "main", "https://www.pellow.example/");
  // The same command from the same window has just succeeded, so the page address is the only
  // thing that can cause this refusal.
  EXPECT_EQ(outside.error, "当前窗口无权访问本地数据") << outside;
}

TEST(HarnessProtocol, ClockMovesNowForExpiry) {
  TempDir dir;
  const std::int64_t hour = 3600 * 1000;
  // The session ends one hour from now. Moving the clock by two hours, 7,200,000 ms against
  // 3,600,000 ms, puts it an hour past its end without any waiting.
  Harness h(Harness::Options{.data_dir = seeded_data(dir, now_ms() + hour)});
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  CallResult before = h.call("app_auth_status", json::object());
  ASSERT_TRUE(before.ok) << before;
  EXPECT_EQ(before.value["connected"], true);
  auto ack = h.control({{"control", "clock"}, {"offsetMs", 2 * hour}});
  ASSERT_TRUE(ack.has_value());
  CallResult after = h.call("app_auth_status", json::object());
  ASSERT_TRUE(after.ok) << after;
  EXPECT_EQ(after.value["connected"], false) << after;
}

TEST(HarnessProtocol, ControlsAnswerAndRefuseBadInputWithoutStopping) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  const json cookie = {{"name", "unb"}, {"value", "1"}, {"domain", ".pellow.example"}, {"httpOnly", true}};
  // The rows run in order against one harness. None of them closes "main", which later rows and
  // the calls below still need.
  struct Case {
    json control;
    json expected;  // members the answer must hold
  } cases[] = {
      {{{"control", "load-finished"}, {"window", "main"}}, {{"ok", true}}},
      {{{"control", "load-finished"}, {"window", "chat-none"}}, {{"ok", false}}},
      {{{"control", "cookies"}, {"window", "main"}, {"cookies", {cookie}}}, {{"ok", true}}},
      {{{"control", "cookies"}, {"window", "chat-none"}, {"cookies", {cookie}}}, {{"ok", false}}},
      {{{"control", "cookies"}, {"window", "main"}, {"cookies", "unb=1"}}, {{"ok", false}}},
      {{{"control", "cookies"}, {"window", "main"}, {"cookies", {{{"value", "1"}}}}}, {{"ok", false}}},
      {{{"control", "launcher"}, {"ok", false}}, {{"ok", false}}},
      {{{"control", "launcher"}, {"ok", true}}, {{"ok", true}}},
      {{{"control", "close"}, {"window", "chat-none"}}, {{"ok", false}}},
      {{{"control", "destroy"}, {"window", "chat-none"}}, {{"ok", false}}},
  };
  for (const auto& c : cases) {
    auto answer = h.control(c.control);
    ASSERT_TRUE(answer.has_value()) << c.control;
    // The control's name comes back on refusals too.
    EXPECT_EQ((*answer)["control"], c.control["control"]) << *answer;
    // Only the listed members are compared, so an answer may hold more. For "launcher", ok repeats
    // the value that was sent, so false there is not a refusal.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*answer)[key], value) << c.control << *answer;
  }
  // Members of the wrong type are refused by name; the harness keeps serving.
  for (const json& bad : {json{{"control", "clock"}, {"offsetMs", "soon"}}, json{{"control", "clock"}},
                          json{{"control", "launcher"}, {"ok", "yes"}}}) {
    // These three, one of which lacks offsetMs altogether, are answered with an "error" member,
    // unlike the rows above, which report ok false.
    auto answer = h.control(bad);
    ASSERT_TRUE(answer.has_value()) << bad;
    ASSERT_TRUE(answer->contains("error")) << *answer;
  }
  CallResult alive = h.call("app_auth_status", json::object());
  ASSERT_TRUE(alive.ok) << alive;
  // This harness was started without a seeded session, so false is the normal answer and shows
  // that commands are still served.
  EXPECT_EQ(alive.value["connected"], false);

  // The user closes the main window: it is gone, so a second close finds nothing.
  auto closed = h.control({{"control", "close"}, {"window", "main"}});
  EXPECT_EQ((*closed)["ok"], true);
  auto again = h.control({{"control", "close"}, {"window", "main"}});
  EXPECT_EQ((*again)["ok"], false);
}

TEST(HarnessProtocol, ALoneSurrogateInARequestStillGetsItsAnswer) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  // What JSON.stringify writes for a text cut inside an emoji, in a value and in a member name.
  for (const char* payload : {R"({"note":"hi \ud83d"})", R"({"\udc00x":1})"}) {
    // The request is written by hand, so its id has to be reserved first for the reply to be
    // matched.
    long id = h.next_id();
    std::string line = R"({"id":)" + std::to_string(id) +
                       R"(,"window":"main","command":"request","args":{"action":"app_auth_status","payload":)" +
                       payload + "}}";
    CallResult r = h.call_text(id, line);
    // Checked before ok, so that a request left without an answer is reported together with the
    // payload that caused it.
    ASSERT_FALSE(r.line.contains("timeout")) << payload;
    EXPECT_TRUE(r.ok) << r;
    EXPECT_EQ(r.value["connected"], false);
  }
}

TEST(HarnessProtocol, QuitEndsCleanly) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  auto bad = h.control({{"control", "no-such"}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->contains("error"));
  // The unknown control before this was answered with an error and must not affect the exit code,
  // which stays 0.
  EXPECT_EQ(h.stop(), 0);
}
