#include "app/dispatch_rules.hpp"

#include <algorithm>
#include <array>

namespace tandrel {

namespace {

template <std::size_t N>
bool among(std::string_view action, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), action) != names.end();
}

bool starts(std::string_view action, std::string_view prefix) { return action.starts_with(prefix); }

constexpr std::array<std::string_view, 8> kGateFree = {
    "window_close",    "window_context",  "app_auth_start",  "app_auth_poll",
    "app_auth_status", "app_auth_logout", "app_update_open", "app_update_check"};

constexpr std::array<std::string_view, 6> kScopeFree = {"snapshot",     "window_context", "window_return",
                                                         "window_close", "capture_image",  "app_auth_status"};

constexpr std::array<std::string_view, 9> kNoWorkspaceEvent = {
    "rental_device_template", "rental_devices_import_preview", "snapshot", "window_context", "window_open",
    "window_return",          "login_status",                  "capture_image", "official_open"};

constexpr std::array<std::string_view, 13> kNoBackgroundSync = {
    "snapshot",         "cloud_backup",  "window_context", "login_status",     "rental_devices_import_preview",
    "rental_device_template", "official_open", "capture_image", "app_sync_info", "app_event",
    "marketing_banner", "marketing_admin_get", "marketing_open"};

constexpr std::array<std::string_view, 34> kTracked = {
    "delay",          "polish",           "remind",           "rule_run",          "send_text",
    "rule_save",      "sync_items",       "sync_staff",       "send_image",        "quick_save",
    "login_begin",    "sync_orders",      "query_order",      "rule_remove",       "rental_save",
    "sync_profile",   "upload_image",     "clear_unread",     "quick_remove",      "sync_sessions",
    "sync_messages",  "sync_customer",    "customer_save",    "account_import",    "account_remove",
    "account_rename", "sync_chat_orders", "session_meta_save", "sync_sessions_more", "sync_messages_more",
    "chat_settings_save", "rental_device_save", "rental_settings_save", "rental_devices_import"};

}  // namespace

Status action_gate(std::string_view action, bool signed_in) {
  if (signed_in || among(action, kGateFree)) return {};
  return fail("AUTH_REQUIRED: 请先登录Tandrel账号");
}

Status check_window_scope(std::string_view bound_account, std::string_view action, const json& payload) {
  if (among(action, kScopeFree)) return {};
  if (json_str(payload, "accountId") != bound_account || starts(action, "account_") || starts(action, "login_") ||
      starts(action, "app_auth_"))
    return fail("独立窗口只能操作当前账号");
  return {};
}

bool sends_workspace_changed(std::string_view action) {
  if (starts(action, "app_update_") || starts(action, "app_auth_") || starts(action, "community_")) return false;
  return !among(action, kNoWorkspaceEvent);
}

bool starts_background_sync(std::string_view action) {
  if (starts(action, "app_update_") || starts(action, "app_auth_")) return false;
  return !among(action, kNoBackgroundSync);
}

std::optional<std::string> operation_name(std::string_view action) {
  if (among(action, kTracked)) return std::string(action);
  if (action == "marketing_open") return "banner_click";
  if (action == "marketing_admin_save") return "banner_save";
  if (action == "app_auth_survey") return "survey_submit";
  if (action == "app_auth_profile") return "profile_save";
  if (action == "app_auth_logout") return "app_logout";
  return std::nullopt;
}

bool is_disconnected(const json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("connected");
  return it != reply.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace tandrel
