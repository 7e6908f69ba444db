#include "market/chat_messages.hpp"

#include "market/chat_connection.hpp"
#include "market/chat_ids.hpp"
#include "market/normalize.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace tandrel {

namespace {

json sender_mine(const json& message, std::string_view account_id) {
  std::string_view uid = without_im_suffix(json_str(member_of(message, "sender"), "uid"));
  if (uid.empty()) return nullptr;
  for (char c : uid) {
    if (c < '0' || c > '9') return nullptr;
  }
  return uid == seller_chat_id(account_id);
}

json card_of(const json& inner) {
  const json* ex = first_path_value(inner, {"dxCard.item.main.exContent"});
  if (!ex || !ex->is_object()) return nullptr;
  return {{"title", json_str(*ex, "title")},
          {"description", path_string(*ex, {"desc", "descInfo.firstLineText"})},
          {"button", path_string(*ex, {"button.text"})}};
}

std::string image_of(const json& inner) {
  std::string url = fix_image_url(path_string(inner, {"image.url", "image.picUrl", "imageCard.url"}));
  if (!url.empty()) return url;
  const json& pics = member_of(member_of(inner, "image"), "pics");
  if (!pics.is_array() || pics.empty()) return {};
  return fix_image_url(json_str(pics.front(), "url"));
}

}  // namespace

json decode_inner_content(std::string_view base64) {
  if (base64.size() > kImInnerContentLimit) return nullptr;
  auto bytes = crypto::base64_decode(base64);
  if (!bytes) return nullptr;
  json value = jsonutil::parse_or_discarded(*bytes);
  if (value.is_discarded()) return nullptr;
  return value;
}

Result<json> parse_im_message(const json& element, std::string_view account_id, std::string_view session_id) {
  const json& message = member_of(element, "message");
  const std::string& id = json_str(message, "messageId");
  if (id.empty()) return fail(std::string(kImMessageWithoutId));

  const json& data = member_of(member_of(member_of(message, "content"), "custom"), "data");
  const json inner = data.is_string() ? decode_inner_content(data.get_ref<const std::string&>()) : json();

  std::string text = path_string(inner, {"text.text", "tip.tip"});
  if (text.empty()) {
    text = path_string(message, {"content.custom.summary", "searchableContent.summary", "extension.reminderContent"});
  }
  if (text.empty()) text = "[请在官方聊天查看此消息]";

  const std::int64_t time = json_i64(message, "createAt");

  return json{{"id", id},
              {"accountId", account_id},
              {"sessionId", session_id},
              {"source", "im"},
              {"text", text},
              {"mine", sender_mine(message, account_id)},
              {"time", time},
              {"card", card_of(inner)},
              {"imageUrl", image_of(inner)},
              {"isTip", member_of(inner, "tip").is_object()},
              {"readStatus", member_of(element, "readStatus")}};
}

}  // namespace tandrel
