// Messages of the chat gateway's history as the desk's message records. Most
// of a message travels as Base64-encoded JSON inside it ("inner content").
#pragma once

#include <string_view>

#include "core/action.hpp"

namespace tandrel {

inline constexpr std::string_view kImMessageWithoutId = "消息缺少编号";
inline constexpr std::size_t kImInnerContentLimit = 2000000;

// Strict Base64 of one JSON text, at most 2,000,000 bytes of Base64; null otherwise.
json decode_inner_content(std::string_view base64);

// One element of "userMessageModels"; refused only for a missing message id.
Result<json> parse_im_message(const json& element, std::string_view account_id, std::string_view session_id);

}  // namespace tandrel
