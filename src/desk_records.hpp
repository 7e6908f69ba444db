// The small records of the chat desk (quick replies, customer notes,
// conversation marks, chat settings) and the shop check shared by the local
// seller-desk actions.
#pragma once

#include <string>
#include <string_view>

#include "action.hpp"
#include "service.hpp"

namespace tandrel::desk {

// The stored shop record (kind "accounts", account = id = shop id). Takes the
// store lock itself: callers must not hold it. "记录不存在" when there is none.
ActionResult shop_record(service::State& state, std::string_view shop_id);

// quick_save, quick_remove, customer_save, session_meta_save, chat_settings_save;
// "未知聊天操作" for any other name once the shop is known.
ActionResult handle_desk_action(service::State& state, std::string_view action, const json& payload);

}  // namespace tandrel::desk
