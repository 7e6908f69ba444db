// Real shops: importing a marketplace login as a shop record, and the shop's
// stored cookie map (kept protected in the table credentials).
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/service.hpp"
#include "core/store.hpp"

namespace tandrel::desk {

inline constexpr std::string_view kImportAuditLabel = "添加账号";

// The seller's marketplace id: the shop id without every leading "live-".
std::string_view marketplace_user_id(std::string_view shop_id);

// The shop record (kind accounts, key = shop id); takes the store lock itself.
Result<json> load_account(service::State& state, std::string_view shop_id);

// One of the shop's conversations (kind sessions); takes the store lock itself.
Result<json> load_session(service::State& state, std::string_view shop_id, std::string_view session_id);

// Validates the map, stores it for "live-" + unb, writes the shop record with
// status "unverified" and one audit row. Callers hold the operation lock
// where a concurrent live action could otherwise save an older map.
Result<json> import_account(service::State& state, AccountCookies cookies, std::string name);

// Stores the map for the shop; its unb must match the shop id.
Status save_account_cookies(service::State& state, std::string_view shop_id, const AccountCookies& cookies);

// The shop's stored, validated map for one marketplace action.
Result<AccountCookies> load_account_cookies(service::State& state, std::string_view shop_id);

// The local action account_import {name, cookies}: parses the pasted text and
// imports it under the operation lock.
Task<ActionResult> account_import_action(App& app, service::State& state, json payload);

}  // namespace tandrel::desk
