// The dispatcher: caller checks in order, the app-account gate, a standalone
// window's scope, routing, and the effects that follow a successful action.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/dispatch_rules.hpp"
#include "support/dispatch_env.hpp"
#include "support/harness.hpp"
#include "app/windows.hpp"

using namespace tandrel;
using tandrel::testing::DispatchEnv;

namespace {

// The gate's refusal and the scope's refusal are compared as whole texts. When a call would fail
// both checks, the text it gets shows which check ran first, so the two must stay different.
const std::string kAuthRequired = "AUTH_REQUIRED: 请先登录Tandrel账号";
const std::string kScope = "独立窗口只能操作当前账号";

// Flattens a result to one string. An unexpected success prints its value in the failure message,
// and its "<success: " wrapper keeps it from matching an expected error text.
std::string error_of(const ActionResult& r) { return r ? "<success: " + r->dump() + ">" : r.error(); }

}  // namespace

// The gate compares whole names, case included: Window_close and the empty name are refused
// although window_close is free. Sharing a prefix with a free action does not help either, so
// app_auth_profile and app_auth_survey need a sign-in while app_auth_status does not.
TEST(DispatchRules, GateLetsOnlyTheEightFreeActionsThroughSignedOut) {
  const std::vector<std::string> free = {"window_close",    "window_context",  "app_auth_start",  "app_auth_poll",
                                         "app_auth_status", "app_auth_logout", "app_update_open", "app_update_check"};
  for (const auto& a : free) EXPECT_TRUE(action_gate(a, false)) << a;
  for (std::string a : {"snapshot", "app_auth_profile", "app_auth_survey", "window_open", "Window_close", "",
                        "send_text", "community_status", "login_status"}) {
    auto s = action_gate(a, false);
    ASSERT_FALSE(s) << a;
    EXPECT_EQ(s.error(), kAuthRequired);
    // The same names pass once signed in, the empty one included. The gate only asks about the
    // sign-in; an unknown name is refused later, by the routing.
    EXPECT_TRUE(action_gate(a, true)) << a;
  }
}

// The scope sorts actions into three groups for a window bound to A. Some pass whatever the
// payload says, such as window_context naming B. Some pass only when accountId is exactly A, such
// as send_text. The rest are refused even for A, such as account_rename. A missing accountId or a
// payload that is not an object counts as no match, not as an error of its own.
TEST(DispatchRules, WindowScope) {
  struct Case {
    std::string action;
    json payload;
    bool passes;
  } cases[] = {
      {"snapshot", json::object(), true},
      {"window_context", {{"accountId", "B"}}, true},
      {"capture_image", json::object(), true},
      {"app_auth_status", json::object(), true},
      {"send_text", {{"accountId", "A"}}, true},
      {"draft_store", {{"accountId", "A"}, {"sessionId", "s"}}, true},
      {"send_text", {{"accountId", "B"}}, false},
      {"send_text", json::object(), false},
      {"send_text", {{"accountId", 7}}, false},     // a number reads as the empty text
      {"send_text", {{"accountId", " A"}}, false},  // no trimming
      {"send_text", json::array(), false},
      {"account_rename", {{"accountId", "A"}}, false},
      {"login_begin", {{"accountId", "A"}}, false},
      {"app_auth_logout", {{"accountId", "A"}}, false},
      {"community_list", {{"accountId", "A"}}, true},  // refused later, by the route
  };
  for (const auto& c : cases) {
    auto s = check_window_scope("A", c.action, c.payload);
    EXPECT_EQ(s.has_value(), c.passes) << c.action << " " << c.payload.dump();
    if (!s) EXPECT_EQ(s.error(), kScope);
  }
}

TEST(DispatchRules, AppOrigin) {
  struct Case {
    const char* url;
    bool ours;
  } cases[] = {
      {"tandrel://localhost/index.html", true},
      {"tandrel://localhost:8080/any/path?q=1#f", true},
      {"tandrel://localhost", true},
      {"TANDREL://localhost/index.html", true},  // a URL's scheme has no case
      {"tandrel://localhost/index.html?q=a|b^c#chat{1}", true},  // valid URL, not a strict URI
      {"https://www.pellow.example/a|b", false},
      {"tandrel://localhost|x/index.html", false},
      {"tandrel://LOCALHOST/index.html", false},
      {"https://localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"tandrel://localhost.evil/index.html", false},
      {"tandrel://other/index.html", false},
      {"https://www.pellow.example/im", false},
      {"about:blank", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::is_app_origin(c.url), c.ours) << c.url;
}

// The two effects are independent, and the table holds all four combinations: read_local has both,
// window_open only the sync, cloud_backup only the event, snapshot neither. Similar names can
// differ, as marketing_admin_get starts no sync and marketing_admin_save does, so a new action
// needs a decision for each list.
TEST(DispatchRules, EffectLists) {
  struct Case {
    std::string action;
    bool event;
    bool sync;
  } cases[] = {
      {"read_local", true, true},
      {"rule_test", true, true},
      {"send_text", true, true},
      {"window_close", true, true},
      {"window_open", false, true},
      {"window_return", false, true},
      {"community_list", false, true},
      {"cloud_backup", true, false},
      {"app_sync_info", true, false},
      {"app_event", true, false},
      {"marketing_banner", true, false},
      {"marketing_open", true, false},
      {"marketing_admin_get", true, false},
      {"marketing_admin_save", true, true},
      {"login_begin", true, true},
      {"app_sync_resolve", true, true},
      {"login_status", false, false},
      {"snapshot", false, false},
      {"window_context", false, false},
      {"capture_image", false, false},
      {"official_open", false, false},
      {"rental_device_template", false, false},
      {"rental_devices_import_preview", false, false},
      {"rental_devices_import", true, true},
      {"app_update_check", false, false},
      {"app_auth_status", false, false},
      {"app_auth_logout", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sends_workspace_changed(c.action), c.event) << c.action;
    EXPECT_EQ(starts_background_sync(c.action), c.sync) << c.action;
  }
}

// An action is reported under its own name, under another one (marketing_open becomes
// banner_click), or not at all. This list is separate from the effect lists: read_local sends a
// change event and starts a sync, yet has no operation name.
TEST(DispatchRules, OperationNames) {
  EXPECT_EQ(operation_name("send_text"), std::optional<std::string>("send_text"));
  EXPECT_EQ(operation_name("rental_devices_import"), std::optional<std::string>("rental_devices_import"));
  EXPECT_EQ(operation_name("marketing_open"), std::optional<std::string>("banner_click"));
  EXPECT_EQ(operation_name("marketing_admin_save"), std::optional<std::string>("banner_save"));
  EXPECT_EQ(operation_name("app_auth_survey"), std::optional<std::string>("survey_submit"));
  EXPECT_EQ(operation_name("app_auth_profile"), std::optional<std::string>("profile_save"));
  EXPECT_EQ(operation_name("app_auth_logout"), std::optional<std::string>("app_logout"));
  for (std::string a : {"snapshot", "draft_store", "read_local", "rule_test", "app_auth_poll", "window_open"})
    EXPECT_EQ(operation_name(a), std::nullopt) << a;
}

// Only a boolean false counts as disconnected. Null, 0, a missing key or an answer that is not an
// object must not, because a disconnected status closes the user's other windows, and an odd
// answer should not cost them those.
TEST(DispatchRules, Disconnected) {
  EXPECT_TRUE(is_disconnected(json{{"connected", false}}));
  for (const json& j : {json{{"connected", true}}, json{{"connected", nullptr}}, json{{"connected", 0}},
                        json::object(), json(nullptr), json::array()})
    EXPECT_FALSE(is_disconnected(j)) << j.dump();
}

// The argument false builds an environment without a stored session. The main window is bound to
// no shop, so its window_context is a success holding null, which differs from a refusal.
TEST(Dispatch, SignedOutOnlyFreeActionsPass) {
  DispatchEnv env(false);
  auto snap = env.call("snapshot");
  EXPECT_EQ(error_of(snap), kAuthRequired);
  auto ctx = env.call("window_context");
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_TRUE(ctx->is_null());
  auto status = env.call("app_auth_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (json{{"connected", false}}));
  // A refused call leaves nothing behind: no event, no window operation.
  EXPECT_TRUE(DispatchEnv::events(env.take_lines(), "workspace-changed").empty());
}

// Each row breaks one or more checks, and the error shows which came first. A sign-in window
// without an address still gets the sign-in text, so the label is checked before the address. A
// missing or unparsable address has its own text. A wrong page and an unregistered label share the
// last one.
TEST(Dispatch, CallerChecksInTheirOrder) {
  DispatchEnv env;
  struct Case {
    const char* name;
    std::string label;
    std::optional<std::string> url;
    std::string error;
  } cases[] = {
      {"sign-in window", "product-login", std::string(tandrel::testing::kAppPage), "登录窗口不能访问工作台数据"},
      {"sign-in window comes first", "product-login", std::nullopt, "登录窗口不能访问工作台数据"},
      {"no address", "main", std::nullopt, "无法确认窗口来源"},
      {"address does not parse", "main", std::string("::nope"), "无法确认窗口来源"},
      {"main on an outside page", "main", std::string("https://www.pellow.example/im"), "当前窗口无权访问本地数据"},
      {"app host over https", "main", std::string("https://localhost/index.html"), "当前窗口无权访问本地数据"},
      {"unregistered window", "chat-0123", std::string(tandrel::testing::kAppPage), "当前窗口无权访问本地数据"},
      {"official window", "official-live-1", std::string("https://www.pellow.example/im"),
       "当前窗口无权访问本地数据"},
  };
  for (const auto& c : cases) {
    auto r = env.call("read_local", {{"accountId", "A"}, {"sessionId", "s"}}, c.label, c.url);
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  // No refused row may have left any output at all, neither an event nor a window operation.
  EXPECT_TRUE(env.take_lines().empty());
  // Any path, query and port of the app origin pass.
  for (std::string url : {"tandrel://localhost:1/x/y?z=1", "tandrel://localhost/index.html#chat|a^b"}) {
    // window_context suits this check because it needs no payload and changes nothing, so a
    // failure here can only come from the caller checks or the session read.
    auto ok = env.call("window_context", json::object(), "main", url);
    ASSERT_TRUE(ok) << url << ": " << ok.error();
  }
}

// A bound window is held to its shop in two ways: actions that name an account are refused unless
// it is the window's own, and the snapshot, which names none, is filtered by the binding.
TEST(Dispatch, BoundWindowStaysOnItsShop) {
  DispatchEnv env;
  env.seed_shop("A");
  env.seed_shop("B");
  env.seed_session("A", "sa");
  env.seed_session("B", "sb");
  const auto label = env.open_bound_window("A");
  // Drains what the seeding and the opening put out, so that the emptiness check after the
  // refusals sees only their output.
  env.take_lines();

  // The scope refuses four kinds of call here: another shop, no shop named, the own shop with an
  // action kept for the main window, and a sign-out. community_list gets a different text because
  // it passes the scope and is stopped by its route.
  EXPECT_EQ(error_of(env.call("read_local", {{"accountId", "B"}, {"sessionId", "sb"}}, label)), kScope);
  EXPECT_EQ(error_of(env.call("read_local", {{"sessionId", "sa"}}, label)), kScope);
  EXPECT_EQ(error_of(env.call("account_rename", {{"accountId", "A"}, {"name", "新"}}, label)), kScope);
  EXPECT_EQ(error_of(env.call("app_auth_logout", json::object(), label)), kScope);
  EXPECT_EQ(error_of(env.call("community_list", {{"accountId", "A"}}, label)), "请在主工作台使用vevu");
  EXPECT_TRUE(env.take_lines().empty());

  // Its own shop passes, and the other windows hear about the change.
  auto read = env.call("read_local", {{"accountId", "A"}, {"sessionId", "sa"}}, label);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["unread"], 0);
  auto events = DispatchEnv::events(env.take_lines(), "workspace-changed");
  ASSERT_FALSE(events.empty());
  // The source is the label of the calling window, not the shop, so a listener can tell which
  // window caused the change.
  for (const auto& e : events) EXPECT_EQ(e["payload"], (json{{"source", label}}));

  // The snapshot keeps only shop A and carries the cloud status.
  auto snap = env.call("snapshot", json::object(), label);
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_EQ((*snap)["accounts"].size(), 1u);
  EXPECT_EQ((*snap)["accounts"][0]["id"], "A");
  ASSERT_EQ((*snap)["sessions"].size(), 1u);
  EXPECT_EQ((*snap)["sessions"][0]["id"], "sa");
  // A background cycle may be under way, so only the status's shape is fixed here.
  const json& cloud = (*snap)["cloudBackup"];
  EXPECT_TRUE(cloud["configured"].is_boolean() && cloud["running"].is_boolean() && cloud["error"].is_string())
      << cloud;
  // Filtered by event name instead of expecting no output, since a background cycle started by
  // read_local may report in the meantime.
  EXPECT_TRUE(DispatchEnv::events(env.take_lines(), "workspace-changed").empty());

  // From main the snapshot holds both shops.
  auto full = env.call("snapshot");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["accounts"].size(), 2u);
  EXPECT_TRUE(full->contains("cloudBackup"));
}

// Checks through real calls what EffectLists checks on the rules alone. Each row has to succeed,
// because a failed action sends nothing and would make the rows that expect no event pass for the
// wrong reason.
TEST(Dispatch, WorkspaceChangedFollowsTheLists) {
  DispatchEnv env;
  env.seed_shop("A");
  env.seed_session("A", "sa");
  struct Case {
    std::string action;
    json payload;
    bool event;
  } cases[] = {
      {"read_local", {{"accountId", "A"}, {"sessionId", "sa"}}, true},
      {"rule_test", {{"accountId", "A"}, {"text", "包邮吗"}}, true},
      {"snapshot", json::object(), false},
      {"window_context", json::object(), false},
      {"login_status", json::object(), false},
      {"app_auth_status", json::object(), false},
      {"window_open", {{"accountId", "A"}}, false},
  };
  for (const auto& c : cases) {
    // Drained on each turn, or the event of read_local would still be there when the snapshot row
    // looks for none.
    env.take_lines();
    auto r = env.call(c.action, c.payload);
    ASSERT_TRUE(r) << c.action << ": " << r.error();
    auto events = DispatchEnv::events(env.take_lines(), "workspace-changed");
    if (c.event) {
      ASSERT_FALSE(events.empty()) << c.action;
      EXPECT_EQ(events[0]["payload"], (json{{"source", "main"}})) << c.action;
    } else {
      EXPECT_TRUE(events.empty()) << c.action;
    }
  }
  // A failed action sends nothing.
  env.take_lines();
  EXPECT_EQ(error_of(env.call("read_local", {{"accountId", "A"}, {"sessionId", "missing"}})), "记录不存在");
  EXPECT_TRUE(DispatchEnv::events(env.take_lines(), "workspace-changed").empty());
}

// Names are routed by exact match or by prefix, both with case. sync_unheard_of reaches the live
// handler by its prefix alone, while Sync_profile misses it and falls to the local handler.
// send_text_ shows that a longer name does not count as the exact one.
TEST(Dispatch, RoutingByNameAndPrefix) {
  DispatchEnv env;
  env.seed_shop("demo-a");
  const json demo_live = {{"count", 0}, {"demo", true}};
  // The live handler answers a demo shop without the network; the local one
  // refuses names it does not know. Which of the two answers shows the route.
  struct Case {
    std::string action;
    std::optional<json> value;
    std::string error;
  } cases[] = {
      {"sync_unheard_of", demo_live, ""},
      {"sync_profile", demo_live, ""},
      {"delay", demo_live, ""},
      {"clear_unread", demo_live, ""},
      {"Sync_profile", std::nullopt, "未知本地操作"},
      {"SnapShot", std::nullopt, "未知本地操作"},
      {"send_text_", std::nullopt, "未知本地操作"},
      {"", std::nullopt, "未知本地操作"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.action, {{"accountId", "demo-a"}});
    if (c.value) {
      ASSERT_TRUE(r) << c.action << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.action;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.action;
    }
  }
  // With no sign-in under way the status is a complete idle object, with accountId null and
  // revision 0, not null or an error.
  auto login = env.call("login_status");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(*login, (json{{"accountId", nullptr}, {"attempt", ""}, {"message", "扫码后自动识别并保存账号"},
                          {"phase", "idle"}, {"revision", 0}}));
  // Features that are not there yet refuse plainly instead of pretending, and
  // none of them falls through to the local handler.
  for (std::string a : {"app_update_check", "marketing_banner", "marketing_whatever", "cloud_backup",
                        "community_status", "app_auth_unheard_of"}) {
    // Only the local handler's text is ruled out. The wording of each refusal is left open, so it
    // can change without touching this test.
    auto r = env.call(a, {{"accountId", "demo-a"}});
    ASSERT_FALSE(r) << a;
    EXPECT_NE(r.error(), "未知本地操作") << a;
  }
}

// The window is bound to A and the payload names B, so both checks would refuse send_text. The
// sign-in text proves that the gate answers first.
TEST(Dispatch, GateComesBeforeTheWindowScope) {
  DispatchEnv env(false);
  const auto label = env.open_bound_window("A");
  env.take_lines();
  EXPECT_EQ(error_of(env.call("send_text", {{"accountId", "B"}}, label)), kAuthRequired);
  EXPECT_EQ(error_of(env.call("snapshot", json::object(), label)), kAuthRequired);
  // Free of both: a bound window learns what it is even signed out.
  auto ctx = env.call("window_context", json::object(), label);
  ASSERT_TRUE(ctx) << ctx.error();
  // The empty sessionId means the window is bound to the whole shop, not to one chat.
  EXPECT_EQ(*ctx, (json{{"accountId", "A"}, {"sessionId", ""}}));
  // Free of the gate but not of the scope.
  EXPECT_EQ(error_of(env.call("app_auth_logout", json::object(), label)), kScope);
  EXPECT_TRUE(DispatchEnv::events(env.take_lines(), "workspace-changed").empty());
}

// Places the session read between two other steps. The caller checks come before it, so
// product-login and chat-unknown keep their own texts even with a broken store. The scope comes
// after it: send_text without an accountId would fail the scope, yet reports the database.
TEST(Dispatch, UnusableStoreStopsEveryCallAtTheSessionRead) {
  DispatchEnv env;
  const auto label = env.open_bound_window("A");
  // A holder that left by an exception marks the store unusable.
  try {
    // The guard has to be alive when the exception is thrown. Its destructor then runs during
    // unwinding, and that is what marks the store. A guard released normally would leave the store
    // usable, and the rows below would test nothing.
    auto guard = lock_db(env.state().store());
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(env.state().store().broken());
  env.take_lines();
  struct Case {
    std::string action;
    std::string label;
    std::string error;
  } cases[] = {
      {"window_context", "main", "数据库暂时不可用"},
      {"app_auth_status", "main", "数据库暂时不可用"},
      {"snapshot", label, "数据库暂时不可用"},
      {"send_text", label, "数据库暂时不可用"},  // before the scope as well
      {"window_context", "product-login", "登录窗口不能访问工作台数据"},
      {"window_context", "chat-unknown", "当前窗口无权访问本地数据"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(env.call(c.action, json::object(), c.label)), c.error) << c.action << " " << c.label;
  EXPECT_TRUE(env.take_lines().empty());
}

TEST(Dispatch, SignedInStatusAnswersTheStoredSession) {
  DispatchEnv env;
  auto status = env.call("app_auth_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["connected"], true);
  EXPECT_EQ((*status)["user"]["id"], env.user());
  EXPECT_TRUE((*status)["session"]["expiresAt"].is_number_integer());
}

// Reading the status is not passive: an answer with connected false makes the dispatcher destroy
// windows. The main window stays, as does product-login, which the user needs to sign in again.
TEST(Dispatch, DisconnectedStatusClosesEveryOtherWindowButTheSignIn) {
  DispatchEnv env(false);
  env.open_bound_window("A");
  WindowSpec login;
  login.label = "product-login";
  login.url = "https://login.tandrel.example/";
  env.shell().add_window(login);
  WindowSpec official;
  official.label = "official-live-1";
  official.url = "about:blank";
  env.shell().add_window(official);
  env.take_lines();

  auto status = env.call("app_auth_status");
  ASSERT_TRUE(status) << status.error();
  auto destroyed = DispatchEnv::ops(env.take_lines(), "destroy");
  std::set<std::string> labels;
  for (const auto& d : destroyed) labels.insert(d["label"]);
  // The chat label is computed with an empty session because open_bound_window binds to the shop
  // alone. Comparing whole sets also catches a window destroyed by mistake.
  EXPECT_EQ(labels, (std::set<std::string>{windows::chat_window_label("A", ""), "official-live-1"}));
  EXPECT_TRUE(env.shell().has_window("main"));
  EXPECT_TRUE(env.shell().has_window("product-login"));
  // The destroyed chat window left the registry with its window.
  EXPECT_EQ(env.registry().size(), 0u);
}

// Removal must not delete a shop's records while a live action is running, so it takes the same
// operation lock and waits for it instead of failing.
TEST(Dispatch, AccountRemoveWaitsForTheOperationLock) {
  DispatchEnv env;
  env.seed_shop("live-9", "店", "live");
  auto& op = env.state().op_lock();
  ASSERT_TRUE(op.try_lock_now());
  // Takes over the lock already acquired by try_lock_now, so that reset can release it at a chosen
  // moment.
  std::optional<AsyncMutex::Lock> held(std::in_place, &op);  // a live action of some shop
  // The call blocks, so it needs its own thread; launch::async guarantees one. The future's
  // destructor waits for that thread and runs before the lock's. The checks made while the lock is
  // held therefore use EXPECT: an early return from ASSERT would leave the removal waiting on a
  // lock that is never released.
  auto removal = std::async(std::launch::async, [&] { return env.call("account_remove", {{"accountId", "live-9"}}); });
  // Still pending after 300 ms means the removal is waiting. The record must also still exist,
  // which shows that nothing is deleted before the lock is obtained.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(env.find("accounts", "live-9", "live-9"));
  held.reset();
  auto r = removal.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(env.find("accounts", "live-9", "live-9"));
  EXPECT_FALSE(op.locked());
}

// The official window is found by its label, official- followed by the account id. It gets a close
// request here, unlike the outright destroy that follows a disconnected status.
TEST(Dispatch, AccountRemoveClosesTheOfficialWindowFirst) {
  DispatchEnv env;
  env.seed_shop("live-9", "店", "live");
  WindowSpec official;
  official.label = "official-live-9";
  official.url = "about:blank";
  env.shell().add_window(official);
  env.take_lines();

  // The id is validated before anything is touched: without one, no window is asked to close and
  // no event goes out.
  EXPECT_EQ(error_of(env.call("account_remove", json::object())), "accountId 不能为空且不能超过 100 字节");
  EXPECT_TRUE(env.take_lines().empty());

  // The spaces are trimmed, so live-9 is both the record deleted and the window closed. The window
  // scope, by contrast, compares accountId untrimmed.
  auto r = env.call("account_remove", {{"accountId", " live-9 "}});
  ASSERT_TRUE(r) << r.error();
  auto lines = env.take_lines();
  auto requests = DispatchEnv::ops(lines, "close-request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["label"], "official-live-9");
  EXPECT_FALSE(env.find("accounts", "live-9", "live-9"));
  EXPECT_FALSE(DispatchEnv::events(lines, "workspace-changed").empty());
  // The operation lock is free again.
  EXPECT_FALSE(env.state().op_lock().locked());
}

// End to end through the request command of the harness over a real store.
namespace {

using tandrel::testing::Harness;
using tandrel::testing::TempDir;

// A harness whose store already holds a signed-in session.
std::unique_ptr<Harness> signed_in_harness(TempDir& dir) {
  // The session is written before the harness is built, so the program finds it in its store on
  // starting. The harness works inside the caller's directory, so dir must outlive it; callers
  // declare dir first.
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  tandrel::testing::seed_signed_in_session(data + "/assistant.sqlite3");
  Harness::Options options;
  options.data_dir = data;
  return std::make_unique<Harness>(options);
}

}  // namespace

// A harness built with default options has no session. The sign-in window is refused by its label,
// although window_context is free of the gate.
TEST(DispatchHarness, SignedOutWorkspaceIsLocked) {
  Harness h;
  ASSERT_TRUE(h.ready()) << h.setup_error().value_or("");
  auto snap = h.call("snapshot", json::object());
  EXPECT_FALSE(snap.ok);
  EXPECT_EQ(snap.error, kAuthRequired);
  auto ctx = h.call("window_context", json::object());
  ASSERT_TRUE(ctx.ok) << ctx;
  EXPECT_TRUE(ctx.value.is_null());
  auto login = h.call("window_context", json::object(), "product-login");
  EXPECT_EQ(login.error, "登录窗口不能访问工作台数据");
  EXPECT_TRUE(h.events("workspace-changed").empty());
}

TEST(DispatchHarness, BoundChatWindowEndToEnd) {
  TempDir dir;
  auto h = signed_in_harness(dir);
  ASSERT_TRUE(h->ready()) << h->setup_error().value_or("");
  {
    // A second connection to the store of the running program, kept in its own block so that it is
    // closed before the requests begin.
    auto db = open_store(h->db_path());
    ASSERT_TRUE(db);
    for (std::string shop : {"demo-a", "demo-b"}) {
      ASSERT_TRUE(put_record(*db, "accounts", shop, shop,
                             json{{"id", shop}, {"accountId", shop}, {"name", shop}, {"mode", "demo"}}));
      ASSERT_TRUE(put_record(*db, "sessions", shop, "s-" + shop,
                             json{{"id", "s-" + shop}, {"accountId", shop}, {"buyer", "买家"}, {"unread", 1}}));
    }
  }
  // The main window on an outside page is refused.
  auto outside = h->call("snapshot", json::object(), "main", "https://www.pellow.example/im");
  EXPECT_EQ(outside.error, "当前窗口无权访问本地数据");
  // Both actions belong to a standalone window. Main passes the caller checks, the gate and the
  // scope, and is refused by the action itself with a text of its own.
  EXPECT_EQ(h->call("window_return", json::object()).error, "已在主工作台");
  EXPECT_EQ(h->call("window_close", json::object()).error, "请使用主窗口关闭按钮");

  auto first = h->call("window_open", {{"accountId", "demo-a"}, {"sessionId", "s-demo-a"}});
  ASSERT_TRUE(first.ok) << first;
  EXPECT_EQ(first.value, (json{{"ok", true}}));
  // Opening is idempotent per account and session: the second call succeeds with existing set to
  // true, and the shell still saw a single open.
  auto second = h->call("window_open", {{"accountId", "demo-a"}, {"sessionId", "s-demo-a"}});
  ASSERT_TRUE(second.ok) << second;
  EXPECT_EQ(second.value, (json{{"existing", true}, {"ok", true}}));
  EXPECT_EQ(h->shell_ops("open").size(), 1u);
  EXPECT_TRUE(h->events("workspace-changed").empty());

  // The label follows from the account and the session, so the test can speak as the new window
  // without reading it from the output.
  const auto label = windows::chat_window_label("demo-a", "s-demo-a");
  h->clear_lines();
  // The first call names another shop. The other three name the window's own and are still
  // refused, because those actions are kept for the main window.
  EXPECT_EQ(h->call("read_local", {{"accountId", "demo-b"}, {"sessionId", "s-demo-b"}}, label).error, kScope);
  EXPECT_EQ(h->call("account_rename", {{"accountId", "demo-a"}, {"name", "x"}}, label).error, kScope);
  EXPECT_EQ(h->call("login_status", {{"accountId", "demo-a"}}, label).error, kScope);
  EXPECT_EQ(h->call("app_auth_profile", {{"accountId", "demo-a"}}, label).error, kScope);
  // Refusals send nothing; only the background sync of the earlier calls may report.
  for (const auto& e : h->events()) EXPECT_EQ(e.value("event", ""), "cloud-backup-changed") << e;

  auto snap = h->call("snapshot", json::object(), label);
  ASSERT_TRUE(snap.ok) << snap;
  ASSERT_EQ(snap.value["accounts"].size(), 1u);
  EXPECT_EQ(snap.value["accounts"][0]["id"], "demo-a");
  EXPECT_EQ(snap.value["sessions"].size(), 1u);
  EXPECT_TRUE(snap.value["cloudBackup"].is_object());

  auto read = h->call("read_local", {{"accountId", "demo-a"}, {"sessionId", "s-demo-a"}}, label);
  ASSERT_TRUE(read.ok) << read;
  // Waits for the event instead of reading the lines at once, as it may arrive after the answer.
  // It is addressed to main but names the chat window as its source, which is how main learns of a
  // change made elsewhere.
  auto changed = h->wait_event("workspace-changed", "main");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["payload"], (json{{"source", label}}));
}
