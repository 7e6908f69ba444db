/*
 * Pulls conversation lists and message pages from the chat connection, fills in buyer profiles and
 * item cards over mtop calls, and merges the result into the stored records. sync_chat picks the
 * list or the message path; both read a stored cursor, fetch one page, close the connection, do
 * the slower profile calls without holding the store lock, and write at the end in one
 * transaction. Because local actions may change records during the network calls, that transaction
 * reads each session and account record again before merging. Login and risk-check failures end a
 * sync, while other profile failures are skipped.
 */
#include "desk/chat_sync.hpp"

#include "desk/shops.hpp"
#include "market/chat_ids.hpp"
#include "market/chat_messages.hpp"
#include "market/conversations.hpp"
#include "market/mtop.hpp"
#include "market/normalize.hpp"
#include "platform/crypto.hpp"

namespace tandrel::desk {

namespace {

// One millisecond more than a day, compared with `<`: a profile of exactly 86400000 ms still
// counts as fresh, one of 86400001 ms does not.
constexpr std::int64_t kProfileMaxAgeMs = 86400001;
// Members that sync_session_list copies from the stored conversation when the fetched one has them
// empty. profileAt and profileVersion must travel with buyer, otherwise needs_profile would see
// each conversation as unfetched and ask for its profile on every sync.
constexpr const char* kCarried[] = {"buyer",  "avatarUrl",        "profileAt",        "profileVersion",
                                    "header", "messagesSyncedAt", "recentMessageIds", "messagePage"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// Failures are told apart by the prefix of their text, so a message that loses its "AUTH:" or
// "RISK:" start would be skipped like an ordinary profile failure instead of ending the sync.
bool auth_or_risk(std::string_view text) { return starts_with(text, "AUTH:") || starts_with(text, "RISK:"); }

// The stored value must be a JSON integer: 2 matches an expected 2, while 2.0 and "2" do not.
bool integer_is(const json& record, std::string_view key, std::int64_t expected) {
  const json v = member_of(record, key);
  return v.is_number_integer() && v.get<std::int64_t>() == expected;
}

// Missing, null and "" count as empty; 0, false and an empty array are values and are kept.
bool empty_member(const json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  return it->is_string() && it->get_ref<const std::string&>().empty();
}

// The fresh copy of a record inside the final transaction: the stored body
// (whose other members a local action may have changed meanwhile), or our own
// copy when the row has gone.
Result<json> reread(Db& db, std::string_view kind, std::string_view shop_id, std::string_view id, const json& ours) {
  auto stored = find_record(db, kind, shop_id, id);
  if (!stored) return stored.failure();
  if (!*stored || !(*stored)->is_object()) return ours;
  return std::move(**stored);
}

// Runs `writes` between "BEGIN IMMEDIATE" and "COMMIT"/"ROLLBACK"; the
// closing statement's failure wins over the writes'.
template <class F>
Status in_transaction(service::State& state, F writes) {
  // `db` is declared before `tx`, so the lock outlives the transaction on every path out. The
  // callback works on the Db it is handed and does not lock the store itself.
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  auto tx = Transaction::begin(db->db());
  if (!tx) return tx.failure();
  Status st = writes(db->db());
  if (!st) return tx->abort(st.error());
  return tx->commit();
}

// Group conversations (userType 2) have no single buyer to look up. For others a profile is reused
// when it has the current version, a non-empty buyer name and an age under the limit; a missing
// profileAt counts as 0 and so as long expired. A profile stamped 23 hours ago has an age of
// 82800000 ms and is not fetched again.
bool needs_profile(const json& session) {
  if (integer_is(session, "userType", 2)) return false;
  const json at_value = member_of(session, "profileAt");
  const std::int64_t at = at_value.is_number_integer() ? at_value.get<std::int64_t>() : 0;
  const bool fresh = integer_is(session, "profileVersion", 2) && !json_str(session, "buyer").empty() &&
                     now_ms() - at < kProfileMaxAgeMs;
  return !fresh;
}

// The status is the name of the first button, and stays empty when the button list is missing,
// empty or not an array.
json item_header(const json& data) {
  std::string status;
  const json* list = first_path_value(data, {"right.data.btnList"});
  if (list && list->is_array() && !list->empty()) status = json_str(list->front(), "name");
  return {{"price", path_string(data, {"middle.data.price"})},
          {"subtitle", path_string(data, {"middle.data.subTitle"})},
          {"location", path_string(data, {"middle.data.tips"})},
          {"imageUrl", fix_image_url(path_string(data, {"left.data.picUrl"}))},
          {"status", status}};
}

// Both conversation routes on one connection: the recent page, then (from the
// newest cursor only) the pinned list merged into it.
Task<Result<Page>> fetch_session_pages(ChatConnection& connection, const std::string& shop_id,
                                       std::int64_t cursor) {
  auto recent = co_await im_list_call(connection, kImRouteNewest, json::array({cursor, 50}));
  if (!recent) co_return recent.failure();
  auto list = parse_conversations(shop_id, *recent);
  if (!list) co_return list.failure();
  auto page = read_page_state(*recent, std::move(*list), cursor);
  if (!page) co_return page.failure();
  // Pinned conversations belong to the newest page; an older page is returned as it came, so they
  // are not merged in again.
  if (cursor != kNewestCursor) co_return page;

  auto top = co_await im_list_call(connection, kImRouteTop,
                                   json::array({{{"maxCount", 2000}, {"topRank", kNewestCursor}}}));
  if (!top) co_return top.failure();
  auto pinned = parse_conversations(shop_id, *top);
  if (!pinned) co_return pinned.failure();
  // A pinned record takes the place of the recent one with the same id, so the list holds that
  // conversation once and keeps its position; the rest go to the end. Recent A, B with pinned B, C
  // gives A, B, C, where B is the pinned copy. The paging state stays that of the recent reply.
  for (json& p : *pinned) {
    bool placed = false;
    for (json& r : page->list) {
      if (member_of(r, "id") == member_of(p, "id")) {
        r = std::move(p);
        placed = true;
        // `p` has been moved from here, so the search must stop before it compares ids again.
        break;
      }
    }
    if (!placed) page->list.push_back(std::move(p));
  }
  co_return page;
}

Task<Result<Page>> fetch_message_page(ChatConnection& connection, const std::string& shop_id,
                                      const std::string& session_id, const json& session, std::int64_t cursor) {
  json body = json::array({json_str(session, "cid"), false, cursor, 50, false});
  auto reply = co_await im_list_call(connection, kImRouteMessages, std::move(body));
  if (!reply) co_return reply.failure();
  const json models = member_of(*reply, "userMessageModels");
  if (!models.is_array()) co_return fail("消息结构待适配");
  std::vector<json> messages;
  messages.reserve(models.size());
  for (const json& element : models) {
    auto message = parse_im_message(element, shop_id, session_id);
    // One message that cannot be parsed fails the whole page. Nothing has been stored at this
    // point, so the stored cursor does not move past a message that was not read.
    if (!message) co_return message.failure();
    messages.push_back(std::move(*message));
  }
  co_return read_page_state(*reply, std::move(messages), cursor);
}

Task<ActionResult> sync_sessions(App& app, service::State& state, const std::string& shop_id,
                                 AccountCookies& cookies, bool older) {
  auto list = co_await sync_session_list(app, state, cookies, shop_id, older);
  if (!list) co_return list.failure();
  // The account is loaded after the sync because sync_session_list has just stored the new
  // sessionPage in it.
  auto shop = load_account(state, shop_id);
  if (!shop) co_return shop.failure();
  co_return json{{"count", list->size()}, {"page", member_of(*shop, "sessionPage")}, {"source", "im"}};
}

// Loads the conversation and its cursor, fetches one message page, adds profiles and the item card
// on a first page, then stores messages, conversation and account together.
Task<ActionResult> sync_messages(App& app, service::State& state, const std::string& shop_id,
                                 AccountCookies& cookies, const json& payload, bool older) {
  auto session_id = required_str(payload, "sessionId", 160);
  if (!session_id) co_return session_id.failure();
  auto session = load_session(state, shop_id, *session_id);
  if (!session) co_return session.failure();
  if (json_str(*session, "source") != "im") co_return fail("此会话来自旧缓存，请先更新最近会话列表");
  auto shop = load_account(state, shop_id);
  if (!shop) co_return shop.failure();
  auto cursor = stored_page_cursor(*session, "messagePage", older);
  if (!cursor) co_return cursor.failure();
  // No cursor means there is no page to fetch: the stored paging state is answered without opening
  // a connection or writing anything.
  if (!*cursor) co_return json{{"count", 0}, {"page", member_of(*session, "messagePage")}};

  ChatEnv env = chat_env(app, state);
  auto connection = co_await connect_im(env, cookies, json_str(*shop, "imDeviceId"));
  if (!connection) co_return connection.failure();
  auto page = co_await fetch_message_page(*connection, shop_id, *session_id, *session, **cursor);
  // Closed before the result is looked at, so a failed fetch does not leave the connection open.
  co_await close_im(*connection);
  if (!page) co_return page.failure();

  // First page only: the chat profiles and the item card; only a lost login
  // or a risk check ends the action, other failures keep the earlier values.
  std::optional<json> buyer_profile;
  std::optional<std::string> own_avatar;
  std::optional<json> header;
  if (!older) {
    // A group has no buyer profile to fetch, but its item card below is still asked for.
    const bool group = integer_is(*session, "userType", 2);
    if (!group) {
      auto buyer = co_await fetch_chat_user_profile(env, cookies, *session, false);
      const bool buyer_fatal = !buyer && auth_or_risk(buyer.error());
      if (buyer_fatal) co_return buyer.failure();
      if (buyer) buyer_profile = std::move(*buyer);
      auto own = co_await fetch_chat_user_profile(env, cookies, *session, true);
      const bool own_fatal = !own && auth_or_risk(own.error());
      if (own_fatal) co_return own.failure();
      if (own) own_avatar = fix_image_url(path_string(*own, {"logo"}));
    }
    const std::string& item_id = json_str(*session, "itemId");
    if (!item_id.empty()) {
      json data = {{"itemId", item_id},
                   {"sessionId", *session_id},
                   {"sessionType", member_of(*session, "sessionType")}};
      auto card = co_await mtop_call(env.rt, env.http, env.settings, cookies, "headinfo", std::move(data));
      const bool card_fatal = !card && auth_or_risk(card.error());
      if (card_fatal) co_return card.failure();
      if (card) header = item_header(*card);
    }
  }

  // Applies this action's members to a conversation record.
  const std::int64_t synced_at = now_ms();
  // Runs on the record read again inside the transaction, not on the copy loaded at the start. An
  // optional left empty by a skipped or failed call leaves the stored member untouched.
  auto apply = [&](json& s) {
    if (buyer_profile) merge_buyer_profile(s, *buyer_profile);
    if (header) s["header"] = *header;
    s["messagesSyncedAt"] = synced_at;
    merge_recent_ids(s, "recentMessageIds", page->list);
    store_page_state(s, "messagePage", page->next_cursor, page->has_more, older);
  };
  // Kept outside the callback so the answer shows the paging state that was written, not the one
  // loaded before the fetch.
  json stored_session;
  auto st = in_transaction(state, [&](Db& db) -> Status {
    // Messages and the new cursor share the transaction: if either write fails both are taken
    // back, and the same page can be fetched again.
    if (auto put = upsert_records_by_id(page->list, db, "messages", shop_id); !put) return put;
    auto fresh = reread(db, "sessions", shop_id, *session_id, *session);
    if (!fresh) return fresh.failure();
    apply(*fresh);
    if (auto put = put_record(db, "sessions", shop_id, *session_id, *fresh); !put) return put;
    stored_session = std::move(*fresh);
    auto fresh_shop = reread(db, "accounts", shop_id, shop_id, *shop);
    if (!fresh_shop) return fresh_shop.failure();
    if (own_avatar) (*fresh_shop)["avatarUrl"] = *own_avatar;
    return put_record(db, "accounts", shop_id, shop_id, *fresh_shop);
  });
  if (!st) co_return st.failure();
  co_return json{{"count", page->list.size()}, {"page", member_of(stored_session, "messagePage")}, {"source", "im"}};
}

}  // namespace

// Stops at the first record without an id or with a failed write. Records before it are already
// written by then, so a caller that needs all or nothing runs this inside a transaction, as
// sync_messages does.
Status upsert_records_by_id(const std::vector<json>& records, Db& db, std::string_view kind, std::string_view shop_id) {
  for (const json& record : records) {
    const std::string& id = json_str(record, "id");
    if (id.empty()) return fail("记录缺少编号");
    if (auto st = put_record(db, kind, shop_id, id, record); !st) return st;
  }
  return {};
}

// `cookies` and `session` are references used by a coroutine, so the caller keeps both alive until
// the task ends. For the shop itself the user id comes from the "unb" cookie, and is empty when
// that cookie is missing; for the buyer it is the session's buyerId.
Task<Result<json>> fetch_chat_user_profile(ChatEnv env, AccountCookies& cookies, const json& session, bool own) {
  std::string user_id = json_str(session, "buyerId");
  if (own) {
    auto unb = cookies.find("unb");
    user_id = unb == cookies.end() ? std::string() : unb->second;
  }
  json data = {{"isOwner", own},
               {"messageId", member_of(session, "lastMessageId")},
               {"sessionId", member_of(session, "id")},
               {"sessionType", member_of(session, "sessionType")},
               {"type", own ? json(0) : member_of(session, "peerType")},
               {"userId", user_id}};
  auto reply = co_await mtop_call(env.rt, env.http, env.settings, cookies, "im_user", std::move(data));
  if (!reply) co_return reply.failure();
  co_return member_of(*reply, "userInfo");
}

// An empty name or picture keeps the earlier one, but the time stamp is set either way. If buyer
// is still empty afterwards, needs_profile asks again at the next list sync in spite of the new
// stamp.
void merge_buyer_profile(json& session, const json& profile) {
  std::string nick = path_string(profile, {"fishNick", "nick"});
  if (!nick.empty()) session["buyer"] = nick;
  std::string logo = fix_image_url(path_string(profile, {"logo"}));
  if (!logo.empty()) session["avatarUrl"] = logo;
  session["profileAt"] = now_ms();
  session["profileVersion"] = 2;
}

Task<Result<std::vector<json>>> sync_session_list(App& app, service::State& state, AccountCookies& cookies,
                                                  const std::string& shop_id, bool older) {
  auto shop = load_account(state, shop_id);
  if (!shop) co_return shop.failure();
  std::string device_id = json_str(*shop, "imDeviceId");
  // The device id is made once per shop and stored before connecting, outside the final
  // transaction, so it stays the same for later connections even when this sync fails. The lock
  // taken here ends with this block, before the first network wait.
  if (device_id.empty()) {
    device_id = crypto::uuid_v4() + "-" + std::string(marketplace_user_id(shop_id));
    auto db = lock_db(state.store());
    if (!db) co_return db.failure();
    auto fresh = reread(db->db(), "accounts", shop_id, shop_id, *shop);
    if (!fresh) co_return fresh.failure();
    (*fresh)["imDeviceId"] = device_id;
    if (auto st = put_record(db->db(), "accounts", shop_id, shop_id, *fresh); !st) co_return st.failure();
    (*shop)["imDeviceId"] = device_id;
  }
  auto cursor = stored_page_cursor(*shop, "sessionPage", older);
  if (!cursor) co_return cursor.failure();
  // There is no further page to fetch, so the list is empty and the stored paging state stays as
  // it is.
  if (!*cursor) co_return std::vector<json>{};

  ChatEnv env = chat_env(app, state);
  auto connection = co_await connect_im(env, cookies, device_id);
  if (!connection) co_return connection.failure();
  auto page = co_await fetch_session_pages(*connection, shop_id, **cursor);
  co_await close_im(*connection);
  if (!page) co_return page.failure();

  for (json& record : page->list) {
    Result<std::optional<json>> stored = std::optional<json>();
    {
      // The lock lives in this inner block so that it is released before the profile call below
      // suspends the coroutine; holding it there would block other users of the store for the
      // length of a network call.
      auto db = lock_db(state.store());
      if (!db) co_return db.failure();
      stored = find_record(db->db(), "sessions", shop_id, json_str(record, "id"));
    }
    // A failed lookup is treated like a missing record here: the conversation goes on without
    // carried members, and the transaction below reads it again and reports a failure.
    const bool have_stored = stored && *stored && (*stored)->is_object();
    if (have_stored) {
      const json& old = **stored;
      for (const char* key : kCarried) {
        // A value the marketplace sent wins; the stored one fills gaps only.
        if (empty_member(record, key)) record[key] = member_of(old, key);
      }
    }
    if (!needs_profile(record)) continue;
    auto profile = co_await fetch_chat_user_profile(env, cookies, record, false);
    if (!profile) {
      // Ends the sync before any conversation of the page is stored. After another failure the
      // record keeps its old profile and stamp, so the next sync tries again.
      if (auth_or_risk(profile.error())) co_return profile.failure();
      continue;
    }
    merge_buyer_profile(record, *profile);
  }

  auto st = in_transaction(state, [&](Db& db) -> Status {
    for (json& record : page->list) {
      const std::string& id = json_str(record, "id");
      auto fresh = reread(db, "sessions", shop_id, id, record);
      if (!fresh) return fresh.failure();
      // Members of `record` replace stored ones whole, and stored members it lacks remain. Stored
      // {"buyer":"a","x":1} updated with {"buyer":"b"} gives {"buyer":"b","x":1}.
      fresh->update(record);
      if (auto put = put_record(db, "sessions", shop_id, id, *fresh); !put) return put;
      // The caller gets the merged records as stored, not the fetched ones.
      record = std::move(*fresh);
    }
    auto fresh_shop = reread(db, "accounts", shop_id, shop_id, *shop);
    if (!fresh_shop) return fresh_shop.failure();
    json& s = *fresh_shop;
    merge_recent_ids(s, "sessionIds", page->list);
    store_page_state(s, "sessionPage", page->next_cursor, page->has_more, older);
    s["sessionsSyncedAt"] = now_ms();
    s["chatSource"] = "im";
    // A completed sync clears the error left on the account by an earlier one.
    s["chatError"] = nullptr;
    return put_record(db, "accounts", shop_id, shop_id, s);
  });
  if (!st) co_return st.failure();
  co_return std::move(page->list);
}

Task<ActionResult> sync_chat(App& app, service::State& state, const std::string& shop_id, const std::string& action,
                             AccountCookies& cookies, const json& payload) {
  const bool older_sessions = action == "sync_sessions_more";
  const bool sessions = older_sessions || action == "sync_sessions";
  if (sessions) co_return co_await sync_sessions(app, state, shop_id, cookies, older_sessions);
  // Names other than the two session actions all arrive here, and whatever is not
  // "sync_messages_more" fetches the newest message page.
  const bool older_messages = action == "sync_messages_more";
  co_return co_await sync_messages(app, state, shop_id, cookies, payload, older_messages);
}

}  // namespace tandrel::desk
