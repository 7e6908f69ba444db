#include "desk/send_ledger.hpp"

#include "desk/chat_sync.hpp"
#include "desk/shops.hpp"
#include "market/chat_ids.hpp"
#include "market/chat_send.hpp"
#include "market/normalize.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tandrel::desk {

namespace {

enum class Outcome { kAccepted, kRefused, kOpen };

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

// The image member of a payload or ledger record; JSON null counts as absent.
const json* image_member(const json& v) {
  if (!v.is_object()) return nullptr;
  auto it = v.find("image");
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

bool same_request(const json& record, const std::string& session_id, const std::string& text, const json& payload) {
  if (!record.is_object()) return false;
  auto s = record.find("sessionId");
  auto t = record.find("text");
  if (s == record.end() || !s->is_string() || s->get_ref<const std::string&>() != session_id) return false;
  if (t == record.end() || !t->is_string() || t->get_ref<const std::string&>() != text) return false;
  const json* a = image_member(record);
  const json* b = image_member(payload);
  if (!a || !b) return !a && !b;
  return jsonutil::same(*a, *b);
}

Status put_ledger(service::State& state, const std::string& shop_id, const json& record) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  return put_record(db->db(), "outbox", shop_id, json_str(record, "id"), record);
}

// The ledger's final status of a request that did not go through, and its audit row.
Status record_failure(service::State& state, const std::string& shop_id, json& ledger, std::string_view status,
                      std::string_view detail) {
  ledger["status"] = status;
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  if (auto st = put_record(db->db(), "outbox", shop_id, json_str(ledger, "id"), ledger); !st) return st;
  return append_audit(db->db(), shop_id, "发送文字", status, detail);
}

}  // namespace

bool is_request_uuid(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 36) return hyphenated(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated(s.substr(1, 36));
  if (s.size() == 45) return text::ascii_iequals(s.substr(0, 9), "urn:uuid:") && hyphenated(s.substr(9));
  return false;
}

std::string refusal_text(std::string_view reason) {
  std::string kept;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    const auto c = static_cast<unsigned char>(reason[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F travel as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < reason.size()) {
      const auto next = static_cast<unsigned char>(reason[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(static_cast<char>(c));
  }
  return "发送失败：" + text::cut_code_points(kept, 180);
}

ActionResult answer_from_ledger(const json& record, const std::string& session_id, const std::string& text,
                                const json& payload) {
  if (!same_request(record, session_id, text, payload)) return fail(std::string(kSendOtherMessage));
  if (json_str(record, "status") == "sent") return member_of(record, "result");
  return fail(std::string(kSendAlreadyTried));
}

Task<ActionResult> send_chat_message(App& app, service::State& state, const json& payload,
                                     const std::string& shop_id) {
  // Preparation: nothing written, no network.
  auto session_id = required_str(payload, "sessionId", 160);
  if (!session_id) co_return session_id.failure();
  const json* image = image_member(payload);
  const bool image_send = image != nullptr;
  const std::string text = image_send ? std::string("[图片]") : json_str(payload, "text");
  auto request_id = required_str(payload, "requestId", 80);
  if (!request_id) co_return request_id.failure();
  if (!is_request_uuid(*request_id)) co_return fail("发送请求编号无效");
  auto session = load_session(state, shop_id, *session_id);
  if (!session) co_return session.failure();
  const std::string chat_uuid = "-" + std::to_string(now_ms()) + *request_id;
  auto body = build_text_send_body(shop_id, *session, text, chat_uuid);
  if (!body) co_return body.failure();
  if (image_send) {
    if (auto st = build_image_content(*body, *image); !st) co_return st.failure();
  }

  // The ledger: only a definite "no row" is a new request. Any other read
  // failure stops here, or a submitted message could go out a second time.
  json ledger = {{"id", *request_id},
                 {"accountId", shop_id},
                 {"sessionId", *session_id},
                 {"text", text},
                 {"status", "preparing"},
                 {"time", now_ms()}};
  if (image_send) ledger["image"] = *image;
  {
    auto db = lock_db(state.store());
    if (!db) co_return db.failure();
    auto stored = find_record(db->db(), "outbox", shop_id, *request_id);
    if (!stored) co_return stored.failure();
    if (*stored) co_return answer_from_ledger(**stored, *session_id, text, payload);
    auto tx = Transaction::begin(db->db());
    if (!tx) co_return tx.failure();
    if (auto st = put_record(db->db(), "outbox", shop_id, *request_id, ledger); !st) co_return tx->abort(st.error());
    if (!image_send) {
      json draft = {{"id", *session_id},
                    {"accountId", shop_id},
                    {"sessionId", *session_id},
                    {"text", text},
                    {"time", now_ms()}};
      if (auto st = put_record(db->db(), "drafts", shop_id, *session_id, draft); !st) co_return tx->abort(st.error());
    }
    if (auto st = tx->commit(); !st) co_return st.failure();
  }

  auto cookies = load_account_cookies(state, shop_id);
  if (!cookies) co_return cookies.failure();
  auto shop = load_account(state, shop_id);
  if (!shop) co_return shop.failure();

  auto connection = co_await connect_im(chat_env(app, state), *cookies, json_str(*shop, "imDeviceId"));
  if (auto saved = save_account_cookies(state, shop_id, *cookies); !saved) co_return saved.failure();
  if (!connection) {
    if (auto st = record_failure(state, shop_id, ledger, "failed", "连接失败，消息未提交"); !st) co_return st.failure();
    co_return connection.failure();
  }
  ledger["status"] = "submitted";
  if (auto st = put_ledger(state, shop_id, ledger); !st) co_return st.failure();

  // From here the frame may reach the marketplace.
  const std::string mid = new_mid();
  json frame = {{"body", *body}, {"headers", {{"mid", mid}}}, {"lwp", kImRouteSend}};
  Outcome outcome = Outcome::kOpen;
  std::string refusal;
  json receipt_body;
  auto sent = co_await send_frame(*connection, frame);
  if (sent) {
    auto receipt = co_await read_reply(*connection, mid);
    if (receipt) {
      receipt_body = member_of(*receipt, "body");
      const json& code = (*receipt)["code"];
      std::optional<std::int64_t> c;
      if (code.is_number_integer() && !code.is_number_unsigned()) c = code.get<std::int64_t>();
      if (code.is_number_unsigned() && code.get<std::uint64_t>() <= INT64_MAX) c = code.get<std::int64_t>();
      const bool login_lost = c == 401 || c == 403;
      if (c == 200) {
        if (!path_string(receipt_body, {"messageId"}).empty()) outcome = Outcome::kAccepted;
      } else if (login_lost) {
        outcome = Outcome::kRefused;
        refusal = kImAuthLost;
      } else {
        outcome = Outcome::kRefused;
        std::string reason = path_string(receipt_body, {"reason"});
        refusal = reason.empty() ? std::string("Pellow拒绝了本次发送，请在官方聊天检查会话状态") : refusal_text(reason);
      }
    }
  }
  co_await close_im(*connection);

  if (outcome == Outcome::kRefused) {
    if (auto st = record_failure(state, shop_id, ledger, "failed", "Pellow未接受本次消息"); !st) co_return st.failure();
    co_return fail(refusal);
  }
  if (outcome == Outcome::kOpen) {
    if (auto st = record_failure(state, shop_id, ledger, "unknown", "未收到完整回执，未自动重发"); !st) {
      co_return st.failure();
    }
    co_return send_unconfirmed_error("");
  }

  // Accepted: the receipt must be for this message.
  const json sent_uuid = (*body)[0]["uuid"];
  const bool has_uuid = receipt_body.is_object() && receipt_body.contains("uuid");
  if (has_uuid) {
    if (!jsonutil::same(receipt_body["uuid"], sent_uuid)) co_return fail(std::string(kSendReceiptMismatch));
  }
  const std::string message_id = path_string(receipt_body, {"messageId"});
  const json created = member_of(receipt_body, "createAt");
  std::int64_t time = now_ms();
  if (created.is_number_integer() && !created.is_number_unsigned()) time = created.get<std::int64_t>();
  if (created.is_number_unsigned() && created.get<std::uint64_t>() <= INT64_MAX) time = created.get<std::int64_t>();
  json message = {{"id", message_id},       {"accountId", shop_id}, {"sessionId", *session_id},
                  {"text", text},           {"mine", true},         {"source", "im"},
                  {"delivery", "sent"},     {"time", time}};
  if (image_send) message["imageUrl"] = member_of(*image, "url");
  json final_ledger = {{"id", *request_id},  {"accountId", shop_id}, {"sessionId", *session_id}, {"text", text},
                       {"status", "sent"},   {"time", time},         {"result", message}};
  if (image_send) final_ledger["image"] = *image;

  auto db = lock_db(state.store());
  if (!db) co_return db.failure();
  auto tx = Transaction::begin(db->db());
  if (!tx) co_return tx.failure();
  // The conversation and draft are read afresh: a local action may have
  // changed them while the send waited on the network.
  auto writes = [&]() -> Status {
    Db& d = db->db();
    if (auto st = put_record(d, "messages", shop_id, message_id, message); !st) return st;
    auto conversation = get_record(d, "sessions", shop_id, *session_id);
    if (!conversation) return conversation.failure();
    json& c = *conversation;
    c["lastText"] = text;
    c["lastMessageId"] = message_id;
    c["time"] = time;
    c["sortTime"] = time;
    auto ids = c.find("recentMessageIds");
    if (ids == c.end()) {
      c["recentMessageIds"] = nullptr;
    } else if (ids->is_array()) {
      bool present = false;
      for (const json& id : *ids) present = present || jsonutil::same(id, json(message_id));
      if (!present) ids->push_back(message_id);
    }
    if (auto st = put_record(d, "sessions", shop_id, *session_id, c); !st) return st;
    if (!image_send) {
      auto draft = get_record(d, "drafts", shop_id, *session_id);
      if (draft && draft->is_object() && draft->contains("text") && (*draft)["text"] == json(text)) {
        if (auto st = delete_record(d, "drafts", shop_id, *session_id); !st) return st;
      }
    }
    if (auto st = put_record(d, "outbox", shop_id, *request_id, final_ledger); !st) return st;
    return append_audit(d, shop_id, image_send ? "发送图片" : "发送文字", "success", "Pellow已确认接收消息");
  };
  if (auto st = writes(); !st) {
    if (auto rolled = tx->rollback(); !rolled) co_return rolled.failure();
    co_return fail(std::string(kSendNotSaved));
  }
  if (auto st = tx->commit(); !st) co_return st.failure();
  co_return message;
}

}  // namespace tandrel::desk
