// The body of the chat send route, and the check that a stored conversation
// may be answered at all: a plain one-to-one buyer chat of this shop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"

namespace tandrel {

inline constexpr std::string_view kImSendUnconfirmed = "发送结果待确认，请先同步消息或到官方聊天核对，避免重复发送";
inline constexpr std::string_view kImBadImage = "图片信息无效，请重新选择图片";

// [message object, {actualReceivers}] for a text, or the refusal text.
Result<json> build_text_send_body(std::string_view account_id, const json& session, std::string_view text,
                                  std::string_view uuid);
// Replaces the first element's content data with an image; the body is left
// unchanged on a refusal.
Status build_image_content(json& body, const json& image);
// The failure of an exchange whose outcome cannot be known; the cause is dropped.
inline Fail send_unconfirmed_error(std::string_view /*cause*/) { return fail(std::string(kImSendUnconfirmed)); }

std::vector<std::string> with_im_suffix(const json& ids);
bool ids_match_without_im_suffix(const std::vector<std::string>& ids, const json& recipients);
bool any_non_numeric_id(const std::vector<std::string_view>& ids);

}  // namespace tandrel
