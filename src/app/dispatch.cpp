// dispatch_request: caller checks, app-account gate, window scope, routing,
// and the effects that follow a handler, all before the reply goes back.
#include "app/dispatch.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include "maker/cloud.hpp"
#include "maker/community.hpp"
#include "maker/marketing.hpp"
#include "maker/update.hpp"
#include "desk/desk.hpp"
#include "app/dispatch_rules.hpp"
#include "market/login.hpp"
#include "desk/login_monitor.hpp"
#include "market/login_window.hpp"
#include "app/official_window.hpp"
#include "maker/product_auth.hpp"
#include "maker/sign_in.hpp"
#include "maker/sync_conflicts.hpp"
#include "maker/telemetry.hpp"
#include "core/raw_json.hpp"
#include "core/service.hpp"
#include "app/windows.hpp"
#include "rental/desktop_actions.hpp"
#include "platform/log.hpp"

namespace tandrel {

namespace {

using windows::WindowBinding;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 8> kLiveNames = {"send_text",   "send_image", "upload_image", "clear_unread",
                                                        "query_order", "polish",     "remind",       "delay"};

struct Call {
  std::string label;
  std::string action;
  json payload;
  std::optional<WindowBinding> binding;
  Clock::time_point started;
  std::optional<std::string> session_user;
};

// What a route answers, and whether the after-action effects see it: the
// dispatcher's own refusals end the call without any effect.
struct Routed {
  ActionResult outcome;
  bool effects = true;
};

Routed ended(ActionResult r) { return Routed{std::move(r), false}; }

std::uint64_t elapsed_ms(Clock::time_point since) {
  auto d = Clock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct OperationEvent {
  std::string user;
  std::string name;
  bool success = false;
  std::uint64_t duration_ms = 0;
  std::string account_id;
  std::optional<std::string> target_id;
};
// Usage events never change an action's outcome, so a failed queueing is dropped.
void record_operation_event(service::State& state, const OperationEvent& e) {
  (void)telemetry::record_operation_event(state, e.user, e.name, e.success, e.duration_ms, e.account_id,
                                          e.target_id);
}

void spawn_sync_once(App& app) { cloud::spawn_sync_once(app); }

// One sync cycle, then its status to every window.
Task<ActionResult> cloud_cycle(App& app, service::State& state) {
  ActionResult result =
      co_await cloud::sync_cycle(app.state<cloud::Backup>(), state, app.runtime(), app.settings().backend_base_url);
  co_await cloud::notify_cycle(app, result);
  co_return result;
}
// Before a sign-out, so the last changes and events leave while the session
// is still valid; its outcome is ignored either way.
Task<void> sync_cycle_before_logout(App& app, service::State& state) { (void)co_await cloud_cycle(app, state); }

Task<Routed> sync_info_route(App& app, service::State& state) {
  auto conflicts = cloud::list_sync_conflicts(state);
  if (!conflicts) co_return ended(conflicts.failure());
  co_return Routed{json{{"status", cloud::cloud_status_json(app.state<cloud::Backup>())},
                        {"conflicts", std::move(*conflicts)}}};
}

Task<Routed> app_auth_route(App& app, service::State& state, const Call& call) {
  if (call.action == "app_auth_logout") co_await sync_cycle_before_logout(app, state);
  auto& auth = app.state<product_auth::Auth>();
  co_return Routed{co_await product_auth::handle_app_auth(app, auth, state, call.action, call.payload)};
}

Task<Routed> account_remove_route(App& app, service::State& state, const Call& call) {
  auto lock = co_await state.op_lock().lock();
  auto account_id = required_str(call.payload, "accountId", 100);
  if (!account_id) co_return ended(account_id.failure());
  // The shop's official window is asked to close first; the removal does not
  // wait for it to be gone.
  const std::string official = "official-" + *account_id;
  Shell& shell = app.shell();
  co_await app.main([&shell, &official] {
    if (shell.has_window(official)) shell.close_request(official);
  });
  co_return Routed{co_await desk::handle_local_action(app, state, "account_remove", call.payload)};
}

// The screen-clip tool starts on the blocking pool; a job that dies answers
// a plain failure.
Task<ActionResult> capture_image(App& app) {
  Shell& shell = app.shell();
  std::optional<ActionResult> launched;
  try {
    launched.emplace(co_await run_blocking(app.runtime(), [&shell] { return rental::launch_screen_clip(shell); }));
  } catch (const std::exception&) {
  }
  if (!launched) co_return fail("截图未完成");
  co_return std::move(*launched);
}

Task<Routed> route(App& app, service::State& state, const Call& call) {
  const std::string& a = call.action;
  auto starts = [&a](std::string_view p) { return std::string_view(a).starts_with(p); };

  if (a == "app_event") co_return Routed{telemetry::handle_app_event(state, call.payload)};
  if (a == "app_update_check") co_return Routed{co_await updates::app_update_check(app, state)};
  if (a == "app_update_open") co_return Routed{co_await updates::app_update_open(app)};
  if (starts("marketing_")) co_return Routed{co_await marketing::handle_marketing(app, state, a, call.payload)};
  if (a == "rental_device_template") {
    Shell& shell = app.shell();
    auto folder = co_await app.main([&shell] { return shell.downloads_dir(); });
    co_return Routed{rental::save_device_template(folder)};
  }
  if (a == "app_sync_resolve") co_return Routed{co_await cloud::resolve_sync_conflict(state, call.payload)};
  if (a == "app_sync_info") co_return co_await sync_info_route(app, state);
  if (starts("app_auth_")) co_return co_await app_auth_route(app, state, call);
  if (a == "snapshot") {
    // A bound window sees one shop's cut of the whole snapshot, so it cannot
    // follow row ids of the whole: it is always answered whole.
    auto reply = co_await desk::handle_local_action(app, state, a, call.binding ? json::object() : call.payload);
    if (!reply) co_return ended(std::move(reply));
    co_return Routed{std::move(reply)};
  }
  if (a == "window_open") co_return Routed{co_await windows::open_chat_window(app, state, call.payload)};
  if (a == "cloud_backup") co_return Routed{co_await cloud_cycle(app, state)};
  if (a == "window_close") {
    if (!call.binding) co_return ended(fail("请使用主窗口关闭按钮"));
    auto closed = co_await windows::close_window(app, call.label);
    if (!closed) co_return ended(std::move(closed));
    co_return Routed{std::move(closed)};
  }
  if (a == "window_return") {
    if (!call.binding) co_return ended(fail("已在主工作台"));
    co_return Routed{co_await windows::return_to_main(app, *call.binding, json_str(call.payload, "page"))};
  }
  if (a == "window_context") {
    auto context = windows::window_binding_json(call.binding);
    if (!context) co_return ended(std::move(context));
    co_return Routed{std::move(context)};
  }
  if (starts("community_")) {
    if (call.binding) co_return ended(fail("请在主工作台使用vevu"));
    auto session = product_auth::current_session(state.store());
    if (!session) co_return ended(session.failure());
    co_return Routed{co_await community::handle_community(app, state, std::move(*session), a, call.payload)};
  }
  if (a == "login_begin") {
    auto status = co_await login::open_login_window(app, json_str(call.payload, "name"), &login::start_login_watch);
    // A begin that failed started nothing: no usage event either.
    if (!status) co_return ended(status.failure());
    co_return Routed{login::login_status_json(*status)};
  }
  if (a == "login_status") {
    auto status = login::login_snapshot(app.state<login::Monitor>());
    if (!status) co_return ended(status.failure());
    co_return Routed{login::login_status_json(*status)};
  }
  if (a == "capture_image") co_return Routed{co_await capture_image(app)};
  if (a == "official_open") co_return Routed{co_await official::open_official_window(app, state, call.payload)};
  if (a == "account_remove") co_return co_await account_remove_route(app, state, call);
  if (starts("sync_") || std::find(kLiveNames.begin(), kLiveNames.end(), a) != kLiveNames.end())
    co_return Routed{co_await desk::handle_live_action(app, state, a, call.payload)};
  co_return Routed{co_await desk::handle_local_action(app, state, a, call.payload)};
}

// The after-action effects, in their fixed order.
Task<ActionResult> finish(App& app, service::State& state, const Call& call, ActionResult outcome) {
  const std::string& a = call.action;
  Shell& shell = app.shell();

  // 1. The snapshot carries the cloud status and, in a bound window, one shop.
  if (a == "snapshot" && outcome) {
    raw_json::set_member(*outcome, "cloudBackup", cloud::cloud_status_json(app.state<cloud::Backup>()));
    if (call.binding) *outcome = windows::filter_snapshot(std::move(*outcome), call.binding->account_id);
  }

  // 2. After an app-account action: close other windows once signed out.
  if (std::string_view(a).starts_with("app_auth_") && outcome) {
    const bool logout = a == "app_auth_logout";
    if (logout || (a == "app_auth_status" && is_disconnected(*outcome))) {
      co_await app.main([&shell, logout] {
        for (const auto& label : shell.window_labels()) {
          if (label == "main" || (!logout && label == "product-login")) continue;
          shell.destroy(label);
        }
      });
    }
    if (a != "app_auth_start") spawn_sync_once(app);
  }

  // 3. The operation event of a tracked action of a signed-in caller.
  if (auto name = operation_name(a); name && call.session_user) {
    OperationEvent event{*call.session_user, *name, outcome.has_value(), elapsed_ms(call.started),
                         json_str(call.payload, "accountId"), std::nullopt};
    if (a == "marketing_open" && call.payload.is_object()) {
      auto it = call.payload.find("bannerId");
      if (it != call.payload.end() && it->is_string()) event.target_id = it->get<std::string>();
    }
    record_operation_event(state, event);
  }

  // 4. A poll that completed a sign-in for a caller who came in signed out.
  if (a == "app_auth_poll" && outcome && !call.session_user && outcome->is_object()) {
    auto it = outcome->find("connected");
    if (it != outcome->end() && it->is_boolean() && it->get<bool>()) {
      // The sign-in did complete: a failed re-read only costs its usage event.
      auto session = product_auth::current_session(state.store());
      if (session && *session) {
        record_operation_event(state, OperationEvent{(*session)->user_id, "app_login", true,
                                                     elapsed_ms(call.started), "", std::nullopt});
      }
    }
  }

  if (!outcome) co_return outcome;

  // 5. Other windows reload; the caller recognises its own label and does not.
  if (sends_workspace_changed(a)) {
    json event = {{"source", call.label}};
    co_await app.main([&shell, &event] { shell.emit_all("workspace-changed", event); });
  }

  // 6. One background sync of the signed-in user's data.
  if (starts_background_sync(a)) spawn_sync_once(app);

  co_return outcome;
}

// Checks 1 to 8 of the call; a failure ends the call without any effect.
Task<Result<Call>> check_caller(App& app, service::State& state, std::string label,
                                const std::optional<std::string>& url, std::string action, json payload) {
  if (label == "product-login") co_return fail("登录窗口不能访问工作台数据");
  if (!url || !windows::parses_as_url(*url)) co_return fail("无法确认窗口来源");
  if (!windows::is_app_origin(*url)) co_return fail("当前窗口无权访问本地数据");

  Call call;
  if (label != "main") {
    call.binding = app.state<windows::Windows>().find(label);
    if (!call.binding) co_return fail("当前窗口无权访问本地数据");
  }

  auto session = product_auth::current_session(state.store());
  if (!session) co_return session.failure();
  if (auto gate = action_gate(action, session->has_value()); !gate) co_return gate.failure();
  if (call.binding) {
    if (auto scope = check_window_scope(call.binding->account_id, action, payload); !scope)
      co_return scope.failure();
  }
  call.started = Clock::now();
  auto again = product_auth::current_session(state.store());
  if (!again) co_return again.failure();
  if (*again) call.session_user = (*again)->user_id;

  call.label = std::move(label);
  call.action = std::move(action);
  call.payload = std::move(payload);
  co_return call;
}

}  // namespace

Task<ActionResult> dispatch_request(App& app, std::string label, std::optional<std::string> url, std::string action,
                                    json payload) {
  auto& state = app.state<service::State>();
  std::optional<Call> call;
  std::optional<std::string> crashed;
  try {
    auto checked = co_await check_caller(app, state, std::move(label), url, std::move(action), std::move(payload));
    if (!checked) co_return checked.failure();
    call.emplace(std::move(*checked));
    Routed routed = co_await route(app, state, *call);
    if (!routed.effects) co_return std::move(routed.outcome);
    co_return co_await finish(app, state, *call, std::move(routed.outcome));
  } catch (const std::exception& e) {
    crashed = e.what();
  } catch (...) {
    crashed = "unknown exception";
  }
  // A handler that threw (a programming error or a JSON reader throw that was
  // not caught inside) still answers the page, in its language; the library's
  // own text is for the program's log only.
  log_error("操作 " + (call ? call->action : std::string("?")) + " 异常结束：" + *crashed);
  co_return fail(std::string(kActionFailed));
}

}  // namespace tandrel
