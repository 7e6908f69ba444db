#include "market/chat_send.hpp"

#include "market/chat_ids.hpp"
#include "market/normalize.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tandrel {

namespace {

bool integer_is(const json& session, std::string_view key, std::int64_t expected) {
  auto it = session.find(key);
  if (it == session.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return it->get<std::int64_t>() == expected;
}

// A non-negative JSON integer, else 0.
std::int64_t side_of(const json& image, std::string_view key) {
  auto it = image.find(key);
  if (it == image.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > 1000000 ? 1000000 : static_cast<std::int64_t>(u);
  }
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

}  // namespace

std::vector<std::string> with_im_suffix(const json& ids) {
  std::vector<std::string> out;
  if (!ids.is_array()) return out;
  for (const json& id : ids) {
    std::string_view text = id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : std::string_view();
    out.push_back(std::string(without_im_suffix(text)) + std::string(kImSuffix));
  }
  return out;
}

bool ids_match_without_im_suffix(const std::vector<std::string>& ids, const json& recipients) {
  for (const std::string& id : ids) {
    bool found = false;
    if (recipients.is_array()) {
      for (const json& r : recipients) {
        if (r.is_string() && without_im_suffix(r.get_ref<const std::string&>()) == id) found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool any_non_numeric_id(const std::vector<std::string_view>& ids) {
  for (std::string_view id : ids) {
    if (id.empty()) return true;
    for (char c : id) {
      if (c < '0' || c > '9') return true;
    }
  }
  return false;
}

Result<json> build_text_send_body(std::string_view account_id, const json& session, std::string_view text,
                                  std::string_view uuid) {
  if (account_id.substr(0, 5) != "live-") return fail("真实发送需要选择真实账号");
  const bool notification = session.is_object() && session.contains("notification") &&
                            session["notification"].is_boolean() && session["notification"].get<bool>();
  const bool replyable = session.is_object() && json_str(session, "accountId") == account_id &&
                         json_str(session, "source") == "im" && integer_is(session, "sessionType", 1) &&
                         integer_is(session, "userType", 0) && !notification && integer_is(session, "peerType", 0);
  if (!replyable) return fail("通知及系统会话不可回复，请选择普通聊天会话");

  const std::string_view own = account_id.substr(5);
  const std::string& buyer = json_str(session, "buyerId");
  const std::string& id = json_str(session, "id");
  if (any_non_numeric_id({own, buyer, id}) || buyer == own) return fail("会话身份不完整，请更新会话后重试");
  if (json_str(session, "cid") != id + std::string(kImSuffix)) return fail("会话身份不完整，请更新会话后重试");

  if (text::trim(text).empty() || text::code_points(text) > 4000) return fail("请输入 1 至 4000 字的消息");
  static const json kNone;
  auto found = session.find("recipients");
  const json& recipients = found == session.end() ? kNone : *found;
  if (!recipients.is_array()) return fail("请先更新会话后再发送");
  if (recipients.size() != 2 || !ids_match_without_im_suffix({std::string(own), buyer}, recipients)) {
    return fail("会话收件人不匹配，请先更新会话");
  }

  json inner = {{"contentType", 1}, {"text", {{"text", text}}}};
  json message = {{"uuid", uuid},
                  {"cid", session["cid"]},
                  {"conversationType", 1},
                  {"content",
                   {{"contentType", 101},
                    {"custom", {{"type", 1}, {"data", crypto::base64_encode(jsonutil::canonical(inner))}}}}},
                  {"redPointPolicy", 0},
                  {"extension", {{"extJson", "{}"}}},
                  {"ctx", {{"appVersion", "1.0"}, {"platform", "web"}}},
                  {"mtags", json::object()},
                  {"msgReadStatusSetting", 1}};
  return json::array({std::move(message), {{"actualReceivers", with_im_suffix(recipients)}}});
}

Status build_image_content(json& body, const json& image) {
  std::string url;
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (image.is_object()) {
    url = fix_image_url(json_str(image, "url"));
    width = side_of(image, "width");
    height = side_of(image, "height");
  }
  if (url.empty() || width < 1 || width > 20000 || height < 1 || height > 20000) return fail(std::string(kImBadImage));
  if (!body.is_array() || body.empty() || !body[0].is_object()) return fail(std::string(kImBadImage));
  json inner = {{"contentType", 2},
                {"image", {{"pics", json::array({{{"height", height}, {"type", 0}, {"url", url}, {"width", width}}})},
                           {"summary", ""}}}};
  body[0]["content"]["custom"]["data"] = crypto::base64_encode(jsonutil::canonical(inner));
  return {};
}

}  // namespace tandrel
