/*
 * Saves and removes the small per-shop records of the chat desk. handle_desk_action checks the
 * shop first and hands over to one function per action, which validates the payload, builds a
 * complete record and passes it to put_based. That helper compares the stored record with the
 * state the page last read before it overwrites, so two windows do not silently undo each other's
 * edits. Each save answers with the record it wrote.
 */
#include "desk/desk_records.hpp"

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "desk/shops.hpp"

namespace tandrel::desk {
namespace {

// Only a real JSON boolean counts; "true", 1 or null give the default.
bool flag(const json& payload, const char* key, bool fallback) {
  if (!payload.is_object()) return fallback;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Writes the record unless it changed since the page read it (check_base);
// the read, the check and the write share one store-lock hold.
Status put_based(service::State& state, std::string_view kind, std::string_view account, std::string_view id,
                 const json& body, const json& payload) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  auto stored = find_record(db->db(), kind, account, id);
  if (!stored) return stored.failure();
  // A record that does not exist yet is passed as a null pointer, so check_base also decides about
  // first saves.
  if (auto st = check_base(*stored ? &**stored : nullptr, payload); !st) return st;
  return put_record(db->db(), kind, account, id, body);
}

// Name and text are required and refused when too long, while group and shortcut are cut to
// length: a group of 45 code points is stored with its first 40. Without an id in the payload the
// reply is stored as a new one.
ActionResult quick_save(service::State& state, const std::string& shop_id, const json& payload) {
  auto given = given_or_new_id(payload);
  if (!given) return given.failure();
  const std::string& id = *given;
  auto name = required_str(payload, "name", 120);
  if (!name) return name.failure();
  auto body_text = required_str(payload, "text", 12000);
  if (!body_text) return body_text.failure();
  json body = {
      {"id", id},
      {"accountId", shop_id},
      {"name", *name},
      {"text", *body_text},
      {"group", text::cut_code_points(json_str(payload, "group"), 40)},
      {"shortcut", text::cut_code_points(json_str(payload, "shortcut"), 30)},
      {"updatedAt", now_ms()},
  };
  if (auto st = put_based(state, "quickReplies", shop_id, id, body, payload); !st) return st.failure();
  return body;
}

// Unlike the saves this makes no base check, so a removal also takes away an edit made after the
// page read the reply.
ActionResult quick_remove(service::State& state, const std::string& shop_id, const json& payload) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  auto id = required_str(payload, "id", 100);
  if (!id) return id.failure();
  if (auto st = delete_record(db->db(), "quickReplies", shop_id, *id); !st) return st.failure();
  return json{{"ok", true}};
}

// The record is keyed by buyer, not by conversation: two conversations of one buyer in the same
// shop share a single note, and saving from either replaces it.
ActionResult customer_save(service::State& state, const std::string& shop_id, const json& payload) {
  auto session_id = required_str(payload, "sessionId", 160);
  if (!session_id) return session_id.failure();
  auto session = load_session(state, shop_id, *session_id);
  if (!session) return session.failure();
  // The note belongs to the buyer of the stored conversation, never to the payload.
  auto buyer_id = required_str(*session, "buyerId", 100);
  if (!buyer_id) return buyer_id.failure();
  const std::string& note = json_str(payload, "note");
  // The size is counted in bytes while the message speaks of characters: 4000 Chinese characters
  // of three UTF-8 bytes each make exactly 12000 and pass, and plain ASCII text may have up to
  // 12000 letters.
  if (note.size() > 12000) return fail("备注不能超过 4000 字");
  json body = {
      {"id", *buyer_id},
      {"accountId", shop_id},
      {"name", text::cut_code_points(json_str(payload, "name"), 60)},
      {"note", note},
      {"tags", text::cut_code_points(json_str(payload, "tags"), 180)},
      {"updatedAt", now_ms()},
  };
  if (auto st = put_based(state, "customers", shop_id, *buyer_id, body, payload); !st) return st.failure();
  return body;
}

ActionResult session_meta_save(service::State& state, const std::string& shop_id, const json& payload) {
  auto session_id = required_str(payload, "sessionId", 160);
  if (!session_id) return session_id.failure();
  if (auto session = load_session(state, shop_id, *session_id); !session) return session.failure();
  // The marks have a record of their own, so a conversation sync, which rewrites "sessions", does
  // not touch them. Both flags are written each time, and one left out of the payload is saved as
  // false.
  json body = {
      {"id", *session_id},
      {"accountId", shop_id},
      {"pinned", flag(payload, "pinned", false)},
      {"done", flag(payload, "done", false)},
  };
  if (auto st = put_based(state, "sessionMeta", shop_id, *session_id, body, payload); !st) return st.failure();
  return body;
}

// One record per shop, with the shop id as both account and record id. A missing `suggest` is
// saved as on, a missing `sound` as off.
ActionResult chat_settings_save(service::State& state, const std::string& shop_id, const json& payload) {
  json body = {
      {"id", shop_id},
      {"accountId", shop_id},
      {"suggest", flag(payload, "suggest", true)},
      {"sound", flag(payload, "sound", false)},
      {"updatedAt", now_ms()},
  };
  if (auto st = put_based(state, "chatSettings", shop_id, shop_id, body, payload); !st) return st.failure();
  return body;
}

}  // namespace

Result<std::string> given_or_new_id(const json& payload) {
  if (json_str(payload, "id").empty()) return crypto::uuid_v4();
  return required_str(payload, "id", 100);
}

ActionResult handle_desk_action(service::State& state, std::string_view action, const json& payload) {
  auto shop_id = required_str(payload, "accountId", 100);
  if (!shop_id) return shop_id.failure();
  // Runs before the action name is looked at, so no handler works under a shop id that
  // load_account refuses, and an unknown action with a bad shop reports the shop.
  if (auto shop = load_account(state, *shop_id); !shop) return shop.failure();
  if (action == "quick_save") return quick_save(state, *shop_id, payload);
  if (action == "quick_remove") return quick_remove(state, *shop_id, payload);
  if (action == "customer_save") return customer_save(state, *shop_id, payload);
  if (action == "session_meta_save") return session_meta_save(state, *shop_id, payload);
  if (action == "chat_settings_save") return chat_settings_save(state, *shop_id, payload);
  return fail("未知聊天操作");
}

}  // namespace tandrel::desk
