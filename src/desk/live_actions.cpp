// Live marketplace actions of the seller desk: entry checks under the
// operation lock, demo answers, the six gateway actions and the chat-side
// operations. Shop and order records are re-read inside their final write so
// that edits made while the action waited on the network survive.
#include <set>

#include "desk/chat_sync.hpp"
#include "desk/desk.hpp"
#include "desk/image_upload.hpp"
#include "desk/order_sync.hpp"
#include "desk/send_ledger.hpp"
#include "market/mtop.hpp"
#include "market/normalize.hpp"
#include "desk/shops.hpp"

namespace tandrel::desk {

namespace {

// Upper bound on order queries for one sync_chat_orders action, since each id found costs its own
// network request.
constexpr std::size_t kMaxChatOrders = 20;
// Levels of nesting find_order_id will enter. Deeper content is skipped without an error, which
// bounds the recursion on replies of unknown shape.
constexpr int kMaxSearchDepth = 64;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Works for an s shorter than the prefix: substr then yields the whole of s, the comparison is
// false and nothing throws.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A copy of the member, or null when the record has none.
json member_or_null(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? json() : *it;
}

// Strict on purpose of confirmation: the string "true" or the number 1 does not count, nor does a
// missing member or a payload that is not an object.
bool json_true(const json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// A JSON number holding a non-negative integer, else 1.
std::int64_t page_of(const json& payload) {
  if (!payload.is_object()) return 1;
  auto it = payload.find("page");
  if (it == payload.end()) return 1;
  // Unsigned values are clamped before the cast, because one above the signed range would turn
  // negative. 5000000 becomes 1000001, still above the limit of 1000 in gateway_road, so it is
  // refused there rather than wrapped into a valid page.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > 1000000 ? 1000001 : static_cast<std::int64_t>(u);
  }
  // Reached by integers held as signed. A negative one falls through to page 1, while 0 is
  // returned as it is and later refused by gateway_road.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return 1;
}

// Runs fn under the store lock and returns fn's own result type; a failure to get the lock is
// converted to that type. The lock lasts as long as fn does. The callbacks here are plain lambdas
// without co_await, so the store is not locked while an action waits on the network.
template <class F>
auto with_db(service::State& state, F fn) -> decltype(fn(std::declval<Db&>())) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  return fn(db->db());
}

// stored_out receives the record as put_order_record reports it, which lets the order query answer
// with the stored form instead of its own input.
Status put_order(Db& db, std::string_view shop_id, std::string_view order_id, json order, json& stored_out) {
  return put_order_record(db, shop_id, order_id, std::move(order), &stored_out);
}

// ---- chat-side operations

void find_order_id(const json& value, std::set<std::string>& ids, int depth = 0) {
  if (depth > kMaxSearchDepth) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A value under one of these keys is judged as an id and not searched further; values under
      // other keys are searched recursively.
      if (it.key() == "orderId" || it.key() == "bizOrderId" || it.key() == "tradeId") {
        // Ids may come as strings or numbers. A number is dumped to its digits, so 1234567890 and
        // "1234567890" give the same set entry.
        std::string candidate =
            it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
        // Accepts ten or more characters, all of them digits. "12345" is too short, and a dumped
        // float such as 15000000000.0 fails on its point.
        bool digits = candidate.size() >= 10;
        for (char c : candidate) digits = digits && c >= '0' && c <= '9';
        if (digits) ids.insert(std::move(candidate));
      } else {
        find_order_id(*it, ids, depth + 1);
      }
    }
  } else if (value.is_array()) {
    for (const json& e : value) find_order_id(e, ids, depth + 1);
  }
}

// Bundles what the chat and gateway actions share. It holds references, so the app, the state and
// the shop id must outlive the coroutine that receives it; live_action keeps the id in its own
// frame while it awaits. call() takes the cookies by reference, and the callers save that same
// object afterwards.
struct Ctx {
  App& app;
  service::State& state;
  const std::string& shop_id;
  Task<Result<json>> call(AccountCookies& cookies, std::string op, json data) {
    return mtop_call(app.runtime(), state.http(), app.settings(), cookies, std::move(op), std::move(data));
  }
};

// Runs one chat-side operation with cookies owned by live_action, which saves them after this
// returns, on failure too. That is why the early exits below need not save them.
Task<ActionResult> handle_chat_operation(Ctx ctx, const std::string& action, AccountCookies& cookies,
                                         const json& payload) {
  const std::string& shop_id = ctx.shop_id;
  if (action == "sync_staff") {
    auto data = co_await ctx.call(cookies, "staff", {{"openSearchLiveStatus", true}});
    if (!data) co_return data.failure();
    // The shop id serves as record id and owner alike, so a shop has one staff record.
    json record = {{"id", shop_id}, {"accountId", shop_id}, {"data", *data}, {"updatedAt", now_ms()}};
    auto st = with_db(ctx.state, [&](Db& db) -> Status { return put_record(db, "staff", shop_id, shop_id, record); });
    if (!st) co_return st.failure();
    co_return std::move(*data);
  }
  if (action == "clear_unread") {
    // Both remote counters must be cleared before the local ones are touched. If the second call
    // fails, the stored sessions keep their unread counts and the action can be run again.
    if (auto r = co_await ctx.call(cookies, "clear_unread", json::object()); !r) co_return r.failure();
    if (auto r = co_await ctx.call(cookies, "clear_system_unread", json::object()); !r) co_return r.failure();
    auto st = with_db(ctx.state, [&](Db& db) -> Status {
      auto sessions = list_records(db, "sessions");
      if (!sessions) return sessions.failure();
      for (json& s : *sessions) {
        // The listing is not restricted to one shop, so sessions of other accounts have to be
        // skipped here.
        if (json_str(s, "accountId") != shop_id) continue;
        s["unread"] = 0;
        if (auto put = put_record(db, "sessions", shop_id, json_str(s, "id"), s); !put) return put;
      }
      return {};
    });
    if (!st) co_return st.failure();
    co_return json{{"ok", true}};
  }
  if (action == "sync_customer" || action == "sync_chat_orders") {
    auto session_id = required_str(payload, "sessionId", 160);
    if (!session_id) co_return session_id.failure();
    // The buyer and item ids used below come from this stored session, not from the payload, so a
    // failed lookup ends the action before any request is sent.
    auto session = with_db(ctx.state, [&](Db& db) { return get_record(db, "sessions", shop_id, *session_id); });
    if (!session) co_return session.failure();

    if (action == "sync_customer") {
      auto buyer_id = required_str(*session, "buyerId", 100);
      if (!buyer_id) co_return buyer_id.failure();
      auto data = co_await ctx.call(cookies, "customer", {{"self", "false"}, {"userId", *buyer_id}});
      if (!data) co_return data.failure();
      json record = {{"id", *buyer_id}, {"accountId", shop_id}, {"data", *data}, {"updatedAt", now_ms()}};
      auto st = with_db(ctx.state, [&](Db& db) -> Status {
        return put_record(db, "customerProfiles", shop_id, *buyer_id, record);
      });
      if (!st) co_return st.failure();
      co_return std::move(*data);
    }

    auto item_id = required_str(*session, "itemId", 100);
    if (!item_id) co_return item_id.failure();
    auto head = co_await ctx.call(
        cookies, "headinfo",
        {{"itemId", *item_id}, {"sessionId", *session_id}, {"sessionType", member_or_null(*session, "sessionType")}});
    if (!head) co_return head.failure();
    // The set removes ids repeated across the reply and fixes the order of the queries: ascending
    // as text, not by date.
    std::set<std::string> ids;
    find_order_id(*head, ids);
    const json peer = member_or_null(*session, "buyerId");
    std::int64_t count = 0;
    std::size_t queried = 0;
    for (const std::string& id : ids) {
      // The test sees the count before the increment. With 25 ids, the first 20 are queried and
      // the pass for the 21st leaves the loop.
      if (queried++ == kMaxChatOrders) break;
      // Each order is fetched and stored before the next is requested. A failure ends the action,
      // but orders stored by earlier passes remain.
      auto data = co_await ctx.call(cookies, "order", {{"fishAdCode", "440106"}, {"tid", id}});
      if (!data) co_return data.failure();
      auto order = normalize_order_detail(shop_id, id, *data);
      if (!order) co_return order.failure();
      (*order)["sessionId"] = *session_id;
      (*order)["peerId"] = peer;
      json stored;
      auto st = with_db(ctx.state, [&](Db& db) { return put_order(db, shop_id, id, std::move(*order), stored); });
      if (!st) co_return st.failure();
      ++count;
    }
    co_return json{{"count", count}, {"notice", count > 0 ? "" : "当前会话未返回订单号，可输入订单号查询"}};
  }
  if (action == "upload_image") co_return co_await upload_image(ctx.app, ctx.state, cookies, shop_id, payload);
  co_return fail("未知聊天同步操作");
}

// ---- gateway actions

struct GatewayAction {
  // The action name as the caller sends it. The views in this struct point at string literals, so
  // entries stay valid across suspension.
  std::string_view name;
  // The operation name passed to mtop_call. It also selects the branches in gateway_road and
  // apply_gateway_reply, and for items and order it is the record id of the raw reply.
  std::string_view key;
  // The title under which the audit log records the action.
  std::string_view label;
  // Marks operations that act on the marketplace. They need an explicit confirmation, and once
  // performed, a local failure becomes a warning rather than an error.
  bool needs_confirm;
};

constexpr GatewayAction kGatewayActions[] = {
    {"sync_profile", "profile", "验证账号", false}, {"sync_items", "items", "同步商品页", false},
    {"query_order", "order", "查询订单", false},    {"polish", "polish", "全店擦亮", true},
    {"remind", "remind", "提醒收货", true},         {"delay", "delay", "延长收货", true},
};

// Null means the name is no gateway action, and live_action then goes on to its remaining choices.
// A found pointer refers to the constant table and never dangles.
const GatewayAction* gateway_action(std::string_view name) {
  for (const auto& a : kGatewayActions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Marks the shop after a failure of its login or a risk check; only `status` changes.
Status mark_shop(Db& db, std::string_view shop_id, std::string_view failure) {
  std::string status;
  if (starts_with(failure, "AUTH:")) status = "expired";
  if (starts_with(failure, "RISK:")) status = "risk";
  // Other failures say nothing about the login, so the shop is left as it is and this counts as
  // success.
  if (status.empty()) return {};
  auto stored = find_record(db, "accounts", shop_id, shop_id);
  if (!stored) return stored.failure();
  // A missing shop is no error here, so the caller still goes on to write the audit entry for the
  // original failure.
  if (!*stored || !(*stored)->is_object()) return {};
  json shop = std::move(**stored);
  shop["status"] = status;
  return put_record(db, "accounts", shop_id, shop_id, shop);
}

// Step 8 of a successful call: stores what the reply yields and builds the answer.
Result<json> apply_gateway_reply(service::State& state, const GatewayAction& a, const std::string& shop_id,
                                 const json& payload, std::int64_t page, json data) {
  // The raw reply is stored before it is normalized, so it is kept even when normalizing fails
  // below.
  if (a.key == "items" || a.key == "order") {
    auto st = with_db(state, [&](Db& db) -> Status { return put_record(db, "sync_payloads", shop_id, a.key, data); });
    if (!st) return st.failure();
  }
  if (a.key == "profile") {
    std::string name = path_string(data, {"module.base.displayName", "module.base.nick", "fishNick", "nick"});
    return with_db(state, [&](Db& db) -> Result<json> {
      // Read again under the same lock as the write, so changes made during the network call are
      // kept. Unlike mark_shop, a missing shop is a failure, as there would be no record to
      // return.
      auto stored = find_record(db, "accounts", shop_id, shop_id);
      if (!stored) return stored.failure();
      if (!*stored || !(*stored)->is_object()) return fail("记录不存在");
      json shop = std::move(**stored);
      // A reply without a usable name keeps the stored one.
      if (!name.empty()) shop["name"] = name;
      shop["status"] = "online";
      shop["updatedAt"] = now_ms();
      if (auto st = put_record(db, "accounts", shop_id, shop_id, shop); !st) return st.failure();
      return shop;
    });
  }
  if (a.key == "items") {
    auto list = normalize_gateway_list("items", shop_id, data);
    if (!list) return list.failure();
    auto st = with_db(state, [&](Db& db) -> Status {
      // One transaction for the page: either all its items are stored or none. The list was
      // normalized beforehand, outside the lock.
      auto tx = Transaction::begin(db);
      if (!tx) return tx.failure();
      if (auto put = upsert_records_by_id(*list, db, "items", shop_id); !put) return tx->abort(put.error());
      return tx->commit();
    });
    if (!st) return st.failure();
    // The count covers this page, not the whole shop.
    return json{{"count", list->size()}, {"page", page}};
  }
  if (a.key == "order") {
    const std::string order_id = json_str(payload, "orderId");
    auto order = normalize_order_detail(shop_id, order_id, data);
    if (!order) return order.failure();
    // The session is optional. When given, it must be found, because the order takes its buyer
    // from it.
    if (payload.is_object() && payload.contains("sessionId") && payload["sessionId"].is_string()) {
      const std::string session_id = payload["sessionId"].get<std::string>();
      auto session = with_db(state, [&](Db& db) { return get_record(db, "sessions", shop_id, session_id); });
      if (!session) return session.failure();
      (*order)["sessionId"] = session_id;
      (*order)["peerId"] = member_or_null(*session, "buyerId");
    }
    json stored;
    auto st = with_db(state, [&](Db& db) { return put_order(db, shop_id, order_id, std::move(*order), stored); });
    if (!st) return st.failure();
    return stored;
  }
  // Polish, remind and delay end here without touching the store, so their reply cannot fail once
  // the marketplace has accepted the call.
  return json{{"ok", true}};
}

Task<ActionResult> gateway_road(Ctx ctx, const GatewayAction& a, const json& payload) {
  const std::string& shop_id = ctx.shop_id;
  // Conditions are computed as their own statements: an optimised coroutine
  // has been seen to misread a short-circuit test inside `if (...) co_return`.
  const bool unconfirmed = a.needs_confirm && !json_true(payload, "confirmed");
  if (unconfirmed) co_return fail("请先确认本次真实账号操作");
  const std::int64_t page = page_of(payload);
  // Applies to all gateway actions, though just the item sync sends the page. Without a page the
  // value is 1 and passes; 0 and 1001 are refused.
  const bool page_valid = page >= 1 && page <= 1000;
  if (!page_valid) co_return fail("页码无效");

  json data = json::object();
  if (a.key == "items") {
    data = {{"auctionTypes", {"b", "d", "a"}}, {"onlineSubTab", 1}, {"pageNumber", page}, {"rowsPerPage", 20}};
  } else if (a.key == "polish") {
    data = {{"doTask", false}};
  } else if (a.key == "order" || a.key == "remind" || a.key == "delay") {
    auto order_id = required_str(payload, "orderId", 100);
    if (!order_id) co_return order_id.failure();
    if (a.key == "order") {
      data = {{"fishAdCode", "440106"}, {"tid", *order_id}};
    } else {
      // Reminding and extending need the order in the local store first, since its seller is
      // checked before anything is sent.
      auto order = with_db(ctx.state, [&](Db& db) { return get_record(db, "orders", shop_id, *order_id); });
      if (!order) co_return order.failure();
      const std::string seller = json_str(*order, "sellerId");
      // An order without a recorded seller passes; a recorded one must match this shop's
      // marketplace id.
      const bool other_seller = !seller.empty() && seller != marketplace_user_id(shop_id);
      if (other_seller) co_return fail("当前账号不是该订单卖家，不能执行卖家操作");
      data = {{"orderId", *order_id}};
      if (a.key == "delay") data["delayTime"] = "3";
    }
  }

  auto cookies = load_account_cookies(ctx.state, shop_id);
  if (!cookies) co_return cookies.failure();
  auto outcome = co_await ctx.call(*cookies, std::string(a.key), std::move(data));
  // Once the marketplace has carried out a seller operation, a local failure
  // afterwards must not be reported as its failure: the seller would repeat it.
  const bool performed = outcome.has_value() && a.needs_confirm;
  std::string warning;
  // Saved before the outcome is examined, so cookies changed during a failed call are kept too.
  auto saved = save_account_cookies(ctx.state, shop_id, *cookies);
  if (!saved) {
    if (!performed) co_return saved.failure();
    // The seller must see why the next action may ask for a new login.
    warning = "登录状态未能保存：" + saved.error();
  }

  Result<json> reply = outcome ? apply_gateway_reply(ctx.state, a, shop_id, payload, page, std::move(*outcome))
                               : Result<json>(outcome.failure());
  auto recorded = with_db(ctx.state, [&](Db& db) -> Status {
    // The shop is marked before the audit entry is written, both under one lock. A failed mark
    // returns at once and leaves no entry.
    if (!reply) {
      if (auto st = mark_shop(db, shop_id, reply.error()); !st) return st;
      return append_audit(db, shop_id, a.label, "failed", reply.error());
    }
    const std::string detail = warning.empty() ? "Pellow接口返回成功" : "Pellow接口返回成功，但" + warning;
    return append_audit(db, shop_id, a.label, "success", detail);
  });
  if (!recorded) {
    if (!performed) co_return recorded.failure();
    const std::string lost = "操作记录未能保存：" + recorded.error();
    // Both warnings can occur together and are then joined by "；", the cookie warning first.
    warning += warning.empty() ? lost : "；" + lost;
  }
  if (!reply) co_return reply.failure();
  // A warning exists only after a performed seller operation, whose reply is the object {"ok":
  // true}, so adding a member is valid.
  if (!warning.empty()) (*reply)["warning"] = warning;
  co_return std::move(*reply);
}

// The chat syncs: the renewed cookies are saved whatever the outcome; a
// failure is kept on the shop (re-read, so a concurrent edit survives).
Task<ActionResult> chat_sync_road(App& app, service::State& state, const std::string& shop_id,
                                  const std::string& action, const json& payload) {
  auto cookies = load_account_cookies(state, shop_id);
  if (!cookies) co_return cookies.failure();
  auto outcome = co_await sync_chat(app, state, shop_id, action, *cookies, payload);
  if (auto saved = save_account_cookies(state, shop_id, *cookies); !saved) co_return saved.failure();
  // The prefix also covers sync_sessions_more, so both session actions share a label and both
  // message actions the other.
  const std::string label = starts_with(action, "sync_sessions") ? "更新最近会话" : "更新最近消息";
  auto recorded = with_db(state, [&](Db& db) -> Status {
    if (outcome) return append_audit(db, shop_id, label, "success", "已从官方 IM 通道读取");
    auto shop = get_record(db, "accounts", shop_id, shop_id);
    if (!shop) return shop.failure();
    (*shop)["chatError"] = outcome.error();
    // The error text is kept for any failure, but the status changes just for these two prefixes.
    // A plain network error leaves the shop's status alone.
    if (starts_with(outcome.error(), "AUTH:")) (*shop)["status"] = "expired";
    if (starts_with(outcome.error(), "RISK:")) (*shop)["status"] = "risk";
    if (auto st = put_record(db, "accounts", shop_id, shop_id, *shop); !st) return st;
    return append_audit(db, shop_id, label, "failed", outcome.error());
  });
  if (!recorded) co_return recorded.failure();
  co_return outcome;
}

Task<ActionResult> live_action(App& app, service::State& state, const std::string& action, const json& payload) {
  // Held in a named variable until the action ends, network waits included, so live actions on
  // this state run one after another.
  auto op = co_await state.op_lock().lock();

  auto shop_id = required_str(payload, "accountId", 100);
  if (!shop_id) co_return shop_id.failure();
  auto shop = load_account(state, *shop_id);
  if (!shop) co_return shop.failure();
  const std::string mode = json_str(*shop, "mode");
  const bool send = is_one_of(action, {"send_text", "send_image"});
  // Tested before the demo answer below, so a send from a demo shop is refused instead of getting
  // a success that sent nothing.
  const bool send_refused = send && mode != "live";
  if (send_refused) co_return fail("真实发送需要选择真实账号");
  // Demo shops are answered here, before cookies are loaded or a request is made; the audit entry
  // is the one thing written.
  if (mode == "demo") {
    auto st = with_db(state, [&](Db& db) {
      return append_audit(db, *shop_id, "演示同步", "success", "演示数据已读取；未连接Pellow");
    });
    if (!st) co_return st.failure();
    co_return json{{"count", 0}, {"demo", true}};
  }

  const bool chat_sync = is_one_of(action, {"sync_sessions", "sync_messages", "sync_sessions_more", "sync_messages_more"});
  if (send) co_return co_await send_chat_message(app, state, payload, *shop_id);
  if (chat_sync) co_return co_await chat_sync_road(app, state, *shop_id, action, payload);
  Ctx ctx{app, state, *shop_id};
  if (is_one_of(action, {"sync_staff", "sync_customer", "sync_chat_orders", "upload_image", "clear_unread"})) {
    auto cookies = load_account_cookies(state, *shop_id);
    if (!cookies) co_return cookies.failure();
    auto outcome = co_await handle_chat_operation(ctx, action, *cookies, payload);
    // Saved before the outcome is returned, because even a failed operation may have renewed the
    // cookies.
    if (auto saved = save_account_cookies(state, *shop_id, *cookies); !saved) co_return saved.failure();
    co_return outcome;
  }
  if (const GatewayAction* a = gateway_action(action)) co_return co_await gateway_road(ctx, *a, payload);
  if (action == "sync_orders") co_return co_await sync_orders(app, state, *shop_id);
  co_return fail("未知操作");
}

}  // namespace

// Takes action and payload by value, so the coroutine frame owns them. The coroutines below hold
// references to both across their suspensions.
Task<ActionResult> handle_live_action(App& app, service::State& state, std::string action, json payload) {
  try {
    // The co_await has to stand inside the try block: an exception thrown after a suspension
    // surfaces here, and merely handing on the task would let it escape the catch. Exceptions of
    // other kinds pass through.
    co_return co_await live_action(app, state, action, payload);
  } catch (const json::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace tandrel::desk
