// The dispatcher's fixed name rules: the app-account gate, a standalone
// window's scope, and which successful actions are followed by which effects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/action.hpp"

namespace tandrel {

// Signed in: everything passes. Otherwise only the eight free actions;
// "AUTH_REQUIRED: 请先登录Tandrel账号" for the rest.
Status action_gate(std::string_view action, bool signed_in);

// A window bound to `bound_account` may act only on that shop, and never with
// an "account_", "login_" or "app_auth_" action: "独立窗口只能操作当前账号".
Status check_window_scope(std::string_view bound_account, std::string_view action, const json& payload);

// Whether a successful action is followed by "workspace-changed".
bool sends_workspace_changed(std::string_view action);
// Whether a successful action starts one background cloud sync (the
// app-account actions start theirs separately).
bool starts_background_sync(std::string_view action);
// The operation-event name of a tracked action, or none.
std::optional<std::string> operation_name(std::string_view action);
// True exactly when the reply's `connected` is the JSON boolean false.
bool is_disconnected(const json& reply);

}  // namespace tandrel
