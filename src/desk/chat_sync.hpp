// Chat syncs of a live shop: the conversation list (newest page with the
// pinned ones, or the next older page) and one page of a conversation's
// message history, each over its own short-lived chat connection and stored
// in one transaction that re-reads the records it changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/service.hpp"
#include "market/chat_connection.hpp"

namespace tandrel::desk {

inline ChatEnv chat_env(App& app, service::State& state) { return ChatEnv{app.runtime(), state.http(), app.settings()}; }

// Stores each record under its `id`; a record without a text id is refused.
Status upsert_records_by_id(const std::vector<json>& records, Db& db, std::string_view kind, std::string_view shop_id);

// The stored session list of one refresh, in list order; older pages when `older`.
Task<Result<std::vector<json>>> sync_session_list(App& app, service::State& state, AccountCookies& cookies,
                                                  const std::string& shop_id, bool older);

// The marketplace's `userInfo` of the session's buyer (or, with `own`, of the shop).
Task<Result<json>> fetch_chat_user_profile(ChatEnv env, AccountCookies& cookies, const json& session, bool own);
void merge_buyer_profile(json& session, const json& profile);

// sync_sessions, sync_sessions_more, sync_messages, sync_messages_more.
Task<ActionResult> sync_chat(App& app, service::State& state, const std::string& shop_id, const std::string& action,
                             AccountCookies& cookies, const json& payload);

}  // namespace tandrel::desk
