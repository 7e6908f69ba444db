// Sending one chat message (text or picture) through the send ledger: one
// `outbox` record per request id records how far the request got, so a
// request is submitted to the marketplace at most once and never resent on
// its own; an outcome that cannot be confirmed is reported as open.
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/service.hpp"

namespace tandrel::desk {

inline constexpr std::string_view kSendAlreadyTried = "这条消息已尝试发送，请先同步或到官方聊天核对结果，避免重复发送";
inline constexpr std::string_view kSendOtherMessage = "发送请求不能用于其他消息";
inline constexpr std::string_view kSendReceiptMismatch = "发送回执不匹配，请在官方聊天核对结果";
inline constexpr std::string_view kSendNotSaved = "Pellow已返回成功，但本地保存失败，请同步消息确认，勿重复发送";

// One of the four UUID spellings: 32 hex digits, hyphenated, in braces, or behind "urn:uuid:".
bool is_request_uuid(std::string_view text);

// "发送失败：" and the reason without control characters, cut to 180 characters.
std::string refusal_text(std::string_view reason);

// The answer to a request id the ledger already holds: the stored result of a
// message that went out, or a refusal (another message, or an open outcome).
ActionResult answer_from_ledger(const json& record, const std::string& session_id, const std::string& text,
                                const json& payload);

// send_text and send_image for a live shop; the caller holds the operation lock.
Task<ActionResult> send_chat_message(App& app, service::State& state, const json& payload, const std::string& shop_id);

}  // namespace tandrel::desk
