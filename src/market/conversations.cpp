#include "market/conversations.hpp"

#include <set>

#include "market/chat_connection.hpp"
#include "market/chat_ids.hpp"
#include "market/chat_messages.hpp"
#include "market/normalize.hpp"

namespace tandrel {

namespace {

bool reads_as_one(const json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<std::uint64_t>() == 1 : v.get<std::int64_t>() == 1;
  return v.is_string() && v.get_ref<const std::string&>() == "1";
}

// A JSON integer within int64, or a signed decimal text; nullopt otherwise.
std::optional<std::int64_t> cursor_value(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return parse_i64_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

Result<std::vector<json>> parse_conversations(std::string_view shop_id, const json& body) {
  const json& convs = member_of(body, "userConvs");
  if (!convs.is_array()) return fail("最近会话结构待适配，已保留本地缓存");
  const std::string_view own = seller_chat_id(shop_id);

  std::vector<json> out;
  for (const json& element : convs) {
    const json& type = member_of(element, "type");
    const bool group = type.is_number_integer() && type.get<std::int64_t>() == 2;
    const json& uc = member_of(element, group ? "groupChatUserConversation" : "singleChatUserConversation");
    if (uc.is_null()) return fail("会话类型待适配，已保留本地缓存");
    if (!reads_as_one(member_of(uc, "visible"))) continue;
    const json& conv = member_of(uc, group ? "groupChatConversation" : "singleChatConversation");
    const json& ext = member_of(conv, "extension");
    const std::string& cid = json_str(conv, "cid");
    if (cid.empty()) return fail("会话缺少编号");

    std::string buyer_id;
    for (const std::string* candidate : {&json_str(ext, "ownerUserId"), &json_str(ext, "extUserId"),
                                         &json_str(conv, "pairFirst"), &json_str(conv, "pairSecond")}) {
      std::string id(without_im_suffix(*candidate));
      if (!id.empty() && id != own) {
        buyer_id = std::move(id);
        break;
      }
    }

    const json& last = member_of(member_of(uc, "lastMessage"), "message");
    if (last.is_null()) continue;

    const json& biz = member_of(conv, "bizType");
    const bool notification = group && biz.is_string() && biz.get_ref<const std::string&>() == "53";
    if (notification && json_str(ext, "title") != "全部") continue;

    std::string preview =
        path_string(last, {"content.custom.summary", "searchableContent.summary", "extension.reminderContent"});
    if (notification) {
      const json& data = member_of(member_of(member_of(last, "content"), "custom"), "data");
      if (data.is_string()) {
        std::string title =
            path_string(decode_inner_content(data.get_ref<const std::string&>()), {"dxCard.item.main.exContent.title"});
        if (!title.empty()) preview = std::move(title);
      }
    }

    const std::int64_t modify = json_i64(uc, "modifyTime");
    const std::int64_t created = json_i64(last, "createAt");
    const std::int64_t red = json_i64(uc, "redPoint");
    const json& ue_snake = member_of(uc, "user_extension");
    const json& ue = ue_snake.is_object() ? ue_snake : member_of(uc, "userExtension");
    const std::int64_t peer_type =
        json_str(ext, "ownerUserId") == buyer_id ? json_i64(ext, "ownerUserType") : json_i64(ext, "extUserType");

    out.push_back({{"accountId", shop_id},
                   {"avatarUrl", fix_image_url(path_string(conv, {"icon", "extension.icon"}))},
                   {"buyer", notification ? std::string("通知消息") : path_string(conv, {"extension.title", "title"})},
                   {"buyerId", buyer_id},
                   {"cid", cid},
                   {"id", without_im_suffix(cid)},
                   {"itemId", path_string(ext, {"itemId"})},
                   {"itemImageUrl", fix_image_url(json_str(ext, "itemMainPic"))},
                   {"itemTitle", path_string(ext, {"itemTitle"})},
                   {"lastMessageId", json_str(last, "messageId")},
                   {"lastText", preview},
                   {"notification", notification},
                   {"orderId", json_str(ext, "orderId")},
                   {"peerType", peer_type},
                   {"recipients", {path_string(conv, {"pairFirst"}), path_string(conv, {"pairSecond"})}},
                   {"sellerId", json_str(ext, "itemSellerId")},
                   {"sessionType", parse_i64_text(path_string(conv, {"bizType"})).value_or(1)},
                   {"sortTime", modify},
                   {"source", "im"},
                   {"syncedAt", now_ms()},
                   {"time", created > 0 ? created : modify},
                   {"topRank", json_i64(uc, "topRank")},
                   {"tradeStatus", json_str(ue, "redReminder")},
                   {"tradeStyle", json_str(ue, "redReminderStyle")},
                   {"unread", notification ? (red > 0 ? 1 : 0) : red},
                   {"userType", group ? 2 : 0}});
  }
  return out;
}

Result<Page> read_page_state(const json& body, std::vector<json> list, std::int64_t sent_cursor) {
  const json& has_more = member_of(body, "hasMore");
  if (!has_more.is_boolean()) return fail("分页状态缺失，请重试更新");
  Page page{std::move(list), cursor_value(member_of(body, "nextCursor")).value_or(0), has_more.get<bool>()};
  const bool advanced = page.next_cursor > 0 && page.next_cursor < sent_cursor;
  if (page.has_more && !advanced) return fail("分页游标未前进，请重试更新");
  return page;
}

void store_page_state(json& record, std::string_view key, std::int64_t cursor, bool has_more, bool overwrite) {
  if (!overwrite && !member_of(record, key).is_null()) return;
  record[std::string(key)] = {{"hasMore", has_more}, {"nextCursor", std::to_string(cursor)}};
}

Result<std::optional<std::int64_t>> stored_page_cursor(const json& record, std::string_view key, bool older) {
  if (!older) return std::optional<std::int64_t>(kNewestCursor);
  const json& page = member_of(record, key);
  if (page.is_null()) return std::optional<std::int64_t>(kNewestCursor);
  const json& has_more = member_of(page, "hasMore");
  if (has_more.is_boolean() && !has_more.get<bool>()) return std::optional<std::int64_t>();
  const json& next = member_of(page, "nextCursor");
  std::optional<std::int64_t> cursor;
  if (next.is_string()) cursor = parse_i64_text(next.get_ref<const std::string&>());
  if (!cursor || *cursor < 1 || *cursor >= kNewestCursor) return fail("分页游标无效，请先更新");
  return std::optional<std::int64_t>(*cursor);
}

void merge_recent_ids(json& record, std::string_view key, const std::vector<json>& records) {
  const json& old = member_of(record, key);
  json list = old.is_array() ? old : json::array();
  std::set<std::string> seen;
  for (const json& v : list) {
    if (v.is_string()) seen.insert(v.get<std::string>());
  }
  for (const json& r : records) {
    const std::string& id = json_str(r, "id");
    if (seen.insert(id).second) list.push_back(id);
  }
  record[std::string(key)] = std::move(list);
}

}  // namespace tandrel
