// The local seller-desk actions: everything that works on the store alone.
#include "desk/desk.hpp"

#include "desk/desk_records.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "desk/rules.hpp"
#include "desk/shops.hpp"
#include "desk/snapshot.hpp"
#include "rental/rental.hpp"

namespace tandrel::desk {
namespace {

constexpr std::size_t kAccountIdLimit = 100;
constexpr std::size_t kSessionIdLimit = 160;
constexpr std::size_t kTextLimit = 8000;
constexpr std::size_t kDraftStoreLimit = 16000;
// The same cap as an image upload's Base64 text.
constexpr std::size_t kImageUrlLimit = 15000000;
constexpr std::size_t kShopNameLimit = 180;

// The shop and conversation ids every conversation action starts with.
struct ConversationIds {
  std::string shop_id;
  std::string session_id;
};

Result<ConversationIds> conversation_ids(const json& payload) {
  auto shop_id = required_str(payload, "accountId", kAccountIdLimit);
  if (!shop_id) return shop_id.failure();
  auto session_id = required_str(payload, "sessionId", kSessionIdLimit);
  if (!session_id) return session_id.failure();
  return ConversationIds{std::move(*shop_id), std::move(*session_id)};
}

// The stored conversation. Actions edit it member by member, so a body that
// is not an object counts as missing rather than failing mid-edit.
ActionResult stored_conversation(Db& db, std::string_view shop_id, std::string_view session_id) {
  auto session = get_record(db, "sessions", shop_id, session_id);
  if (!session) return session.failure();
  if (!session->is_object()) return fail("记录不存在");
  return session;
}

ActionResult read_local(service::State& state, const json& payload) {
  auto ids = conversation_ids(payload);
  if (!ids) return ids.failure();
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  auto session = stored_conversation(db->db(), ids->shop_id, ids->session_id);
  if (!session) return session;
  (*session)["unread"] = 0;
  if (auto st = put_record(db->db(), "sessions", ids->shop_id, ids->session_id, *session); !st) return st.failure();
  return session;
}

// Stores the draft of a conversation whole, so a rule's mark goes with it.
ActionResult put_draft(Db& db, const ConversationIds& ids, const std::string& text) {
  json draft = {{"id", ids.session_id},
                {"accountId", ids.shop_id},
                {"sessionId", ids.session_id},
                {"text", text},
                {"time", now_ms()}};
  if (auto st = put_record(db, "drafts", ids.shop_id, ids.session_id, draft); !st) return st.failure();
  return draft;
}

ActionResult draft_save(service::State& state, const json& payload) {
  auto ids = conversation_ids(payload);
  if (!ids) return ids.failure();
  auto text = required_str(payload, "text", kTextLimit);
  if (!text) return text.failure();
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  if (auto session = stored_conversation(db->db(), ids->shop_id, ids->session_id); !session) return session;
  return put_draft(db->db(), *ids, *text);
}

ActionResult draft_store(service::State& state, const json& payload) {
  auto ids = conversation_ids(payload);
  if (!ids) return ids.failure();
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  if (auto session = stored_conversation(db->db(), ids->shop_id, ids->session_id); !session) return session;
  // The unsent text of a chat window is kept exactly as typed.
  const std::string& text = json_str(payload, "text");
  if (text.size() > kDraftStoreLimit) return fail("草稿过长");
  if (text::trim(text).empty()) {
    if (auto st = delete_record(db->db(), "drafts", ids->shop_id, ids->session_id); !st) return st.failure();
  } else if (auto draft = put_draft(db->db(), *ids, text); !draft) {
    return draft;
  }
  return json{{"ok", true}};
}

// The shop an action works on, read under a lock that stays held for the rest
// of the action.
struct ShopCall {
  DbGuard db;
  std::string shop_id;
  json shop;
};

Result<ShopCall> locked_shop(service::State& state, const json& payload) {
  auto shop_id = required_str(payload, "accountId", kAccountIdLimit);
  if (!shop_id) return shop_id.failure();
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  auto shop = get_record(db->db(), "accounts", *shop_id, *shop_id);
  if (!shop) return shop.failure();
  return ShopCall{std::move(*db), std::move(*shop_id), std::move(*shop)};
}

// What both demo sends check first, in this order: the shop, that it is a
// demo shop (else `refusal`), the conversation id. The lock stays held for
// the rest of the action.
struct DemoCall {
  DbGuard db;
  std::string shop_id;
  std::string session_id;
};

Result<DemoCall> begin_demo(service::State& state, const json& payload, std::string refusal) {
  auto call = locked_shop(state, payload);
  if (!call) return call.failure();
  if (json_str(call->shop, "mode") != "demo") return fail(std::move(refusal));
  auto session_id = required_str(payload, "sessionId", kSessionIdLimit);
  if (!session_id) return session_id.failure();
  return DemoCall{std::move(call->db), std::move(call->shop_id), std::move(*session_id)};
}

ActionResult demo_session(DemoCall& call) {
  return stored_conversation(call.db.db(), call.shop_id, call.session_id);
}

// Stores the message and shows it as the conversation's last text. Each write
// stands alone: what was written before a failure stays.
ActionResult store_demo_message(DemoCall& call, json session, std::string text, json image_url, bool mark_read) {
  std::int64_t now = now_ms();
  std::string id = crypto::uuid_v4();
  json message = {{"id", id}, {"accountId", call.shop_id}, {"sessionId", call.session_id},
                  {"text", text}, {"mine", true}, {"time", now}};
  if (!image_url.is_null()) message["imageUrl"] = std::move(image_url);
  if (auto st = put_record(call.db.db(), "messages", call.shop_id, id, message); !st) return st.failure();
  session["lastText"] = std::move(text);
  session["time"] = now;
  if (mark_read) session["unread"] = 0;
  if (auto st = put_record(call.db.db(), "sessions", call.shop_id, call.session_id, session); !st) {
    return st.failure();
  }
  return message;
}

ActionResult demo_send(service::State& state, const json& payload) {
  auto call = begin_demo(state, payload, "真实消息请在官方聊天窗口发送");
  if (!call) return call.failure();
  auto text = required_str(payload, "text", kTextLimit);
  if (!text) return text.failure();
  auto session = demo_session(*call);
  if (!session) return session.failure();

  auto message = store_demo_message(*call, std::move(*session), std::move(*text), nullptr, true);
  if (!message) return message;
  Db& db = call->db.db();
  if (auto st = delete_record(db, "drafts", call->shop_id, call->session_id); !st) return st.failure();
  if (auto st = append_audit(db, call->shop_id, "演示消息", "success", "消息仅写入本地演示数据"); !st) {
    return st.failure();
  }
  return message;
}

// A picture leaves the unread count, the draft and the audit log alone.
ActionResult demo_image(service::State& state, const json& payload) {
  auto call = begin_demo(state, payload, "仅用于本地演示");
  if (!call) return call.failure();
  auto session = demo_session(*call);
  if (!session) return session.failure();
  auto image_url = required_str(payload, "imageUrl", kImageUrlLimit);
  if (!image_url) return image_url.failure();
  if (!image_url->starts_with("data:image/")) return fail("图片无效");
  return store_demo_message(*call, std::move(*session), "[图片]", std::move(*image_url), false);
}

ActionResult account_remove(service::State& state, const json& payload) {
  auto call = locked_shop(state, payload);
  if (!call) return call.failure();
  if (auto st = remove_account_data(call->db.db(), call->shop_id); !st) return st.failure();
  return json{{"ok", true}};
}

ActionResult account_rename(service::State& state, const json& payload) {
  // Read and write under one lock hold, so a sync that stores the shop in
  // between cannot be undone by this rename, nor the rename by it.
  auto call = locked_shop(state, payload);
  if (!call) return call.failure();
  // The record is edited member by member: a body that is not an object
  // counts as missing rather than failing mid-edit.
  if (!call->shop.is_object()) return fail("记录不存在");
  if (auto st = check_base(&call->shop, payload); !st) return st.failure();
  auto name = required_str(payload, "name", kShopNameLimit);
  if (!name) return name.failure();
  call->shop["name"] = *name;
  if (auto st = put_record(call->db.db(), "accounts", call->shop_id, call->shop_id, call->shop); !st) {
    return st.failure();
  }
  return std::move(call->shop);
}

bool is_rental_action(std::string_view action) {
  return action == "rental_settings_save" || action == "rental_save" || action == "rental_device_save" ||
         action == "rental_devices_import_preview" || action == "rental_devices_import";
}

ActionResult rental_action(service::State& state, std::string_view action, const json& payload) {
  auto call = locked_shop(state, payload);
  if (!call) return call.failure();
  auto tx = Transaction::begin(call->db.db());
  if (!tx) return tx.failure();
  auto result = rental::handle_rental_action(action, payload, call->shop_id, call->db.db());
  if (!result) return tx->abort(result.error());
  if (auto st = tx->commit(); !st) return st.failure();
  return result;
}

ActionResult local_action(service::State& state, const std::string& action, const json& payload) {
  if (action == "snapshot") return snapshot_action(state, payload);
  if (action == "read_local") return read_local(state, payload);
  if (action == "draft_save") return draft_save(state, payload);
  if (action == "draft_store") return draft_store(state, payload);
  if (action == "demo_send") return demo_send(state, payload);
  if (action == "demo_image") return demo_image(state, payload);
  if (action == "account_remove") return account_remove(state, payload);
  if (action == "account_rename") return account_rename(state, payload);
  if (action == "rule_run") return run_rules(state, payload);
  if (action == "rule_save") return rule_save(state, payload);
  if (action == "rule_test") return rule_test(state, payload);
  if (action == "rule_remove") return rule_remove(state, payload);
  if (action == "quick_save" || action == "quick_remove" || action == "customer_save" ||
      action == "session_meta_save" || action == "chat_settings_save") {
    return handle_desk_action(state, action, payload);
  }
  if (is_rental_action(action)) return rental_action(state, action, payload);
  return fail("未知本地操作");
}

}  // namespace

Task<ActionResult> handle_local_action(App& app, service::State& state, std::string action, const json& payload) {
  if (action == "account_import") co_return co_await account_import_action(app, state, payload);
  try {
    co_return local_action(state, action, payload);
  } catch (const json::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace tandrel::desk
