// The small records of the chat desk (quick replies, customer notes,
// conversation marks, chat settings) and the shop check shared by the local
// seller-desk actions.
#pragma once

#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/service.hpp"

namespace tandrel::desk {

// The record id of a save: the payload's `id` when it is a non-empty text
// (trimmed, 1..100 bytes, so blanks alone fail), else a new UUID.
Result<std::string> given_or_new_id(const json& payload);

// quick_save, quick_remove, customer_save, session_meta_save, chat_settings_save;
// "未知聊天操作" for any other name once the shop is known.
ActionResult handle_desk_action(service::State& state, std::string_view action, const json& payload);

}  // namespace tandrel::desk
