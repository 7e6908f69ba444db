/*
 * Collects order numbers from a shop's conversations, then fetches and stores each order.
 * sync_orders loads the account cookies and hands them by reference to run_order_sync, which
 * requests a head card per qualifying conversation, gathers the distinct order numbers and queries
 * them afterwards. Both raw answers and normalized orders are stored, the latter through
 * put_order_record. Whatever the outcome, sync_orders writes the cookies back first and only then
 * records the result in the audit. The database lock is taken anew for each write, so it is not
 * held across a network wait.
 */
#include "desk/order_sync.hpp"

#include <set>

#include <boost/asio/steady_timer.hpp>

#include "desk/chat_sync.hpp"
#include "desk/shops.hpp"
#include "market/mtop.hpp"
#include "market/normalize.hpp"

namespace tandrel::desk {

namespace {

// substr stops at the end of a shorter text, so "AUTH" simply compares unequal to "AUTH:".
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "+" optional, then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> session_number(std::string_view id) {
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so the value cannot wrap. For 18446744073709551615 the last digit
    // 5 gives the bound 1844674407370955161, which the value just meets; a last digit 6 lowers the
    // bound by one and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Locks the store for this one write and releases it on return.
Status put_one(service::State& state, std::string_view kind, std::string_view shop_id, std::string_view id,
               const json& body) {
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  return put_record(db->db(), kind, shop_id, id, body);
}

// Counts for the report: `count` is orders stored, `skipped` is head cards that failed without
// ending the run, and `sessions` is the whole list, before the filter.
struct Run {
  std::int64_t count = 0;
  std::int64_t skipped = 0;
  std::size_t sessions = 0;
};

Task<Status> run_order_sync(App& app, service::State& state, const std::string& shop_id, AccountCookies& cookies,
                            Run& run) {
  ChatEnv env = chat_env(app, state);
  auto list = co_await sync_session_list(app, state, cookies, shop_id, false);
  if (!list) co_return list.failure();
  run.sessions = list->size();
  const std::string own(marketplace_user_id(shop_id));
  // A set, so an order named by several conversations is fetched once. The numbers are texts, and
  // "10" comes before "9".
  std::set<std::string> orders;
  for (const json& session : *list) {
    // Keeps conversations about an item that this shop itself sells.
    const bool qualifies = json_str(session, "sellerId") == own && !json_str(session, "itemId").empty();
    if (!qualifies) continue;
    const std::string& id = json_str(session, "id");
    auto number = session_number(id);
    // An unusable id such as "12a" ends the whole run rather than skipping the conversation.
    // Payloads stored before it remain.
    if (!number) co_return fail("会话编号无效");
    json data = {{"itemId", session["itemId"]}, {"sessionId", *number}};
    auto head = co_await mtop_call(env.rt, env.http, env.settings, cookies, "headinfo", std::move(data));
    if (head) {
      if (auto st = put_one(state, "sync_payloads", shop_id, "head-" + id, *head); !st) co_return st;
      std::string order = path_string(*head, {"data.commonData.utArgs.orderId", "commonData.utArgs.orderId"});
      // Both an empty text and "0" mean that the card names no order.
      const bool named = !order.empty() && order != "0";
      if (named) orders.insert(std::move(order));
    } else {
      // Errors with these prefixes stop the run at once, since the remaining requests use the same
      // cookies. Other errors cost only this conversation.
      const bool fatal = starts_with(head.error(), "AUTH:") || starts_with(head.error(), "RISK:");
      if (fatal) co_return head.failure();
      ++run.skipped;
    }
    // Also waits after a skipped failure, but not for conversations filtered out above: 20
    // requests add at least 3 seconds.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(kHeadCardPauseMs));
    co_await pause.async_wait(asio::use_awaitable);
  }
  for (const std::string& number : orders) {
    auto data = co_await mtop_call(env.rt, env.http, env.settings, cookies, "order",
                                   json{{"fishAdCode", "440106"}, {"tid", number}});
    // Unlike a head card, a failed order query ends the run; orders already stored stay.
    if (!data) co_return data.failure();
    if (auto st = put_one(state, "sync_payloads", shop_id, "order-" + number, *data); !st) co_return st;
    auto order = normalize_order_detail(shop_id, number, *data);
    if (!order) co_return order.failure();
    // The lambda confines the lock to this write, so it is free before the next request is
    // awaited.
    Status put = [&]() -> Status {
      auto db = lock_db(state.store());
      if (!db) return db.failure();
      return put_order_record(db->db(), shop_id, number, std::move(*order), nullptr);
    }();
    if (!put) co_return put;
    ++run.count;
  }
  co_return Status{};
}

}  // namespace

// The caller holds the database lock, so the lookup and the write belong together. With {sessionId
// 7, peerId 9} stored, a fresh record without sessionId takes over both.
Status put_order_record(Db& db, std::string_view shop_id, std::string_view order_id, json fresh, json* stored_out) {
  // A fresh sessionId switches the carry-over off entirely: a stored peerId is then not added to
  // it.
  const bool linked = fresh.is_object() && fresh.contains("sessionId");
  if (!linked && fresh.is_object()) {
    auto stored = find_record(db, "orders", shop_id, order_id);
    if (!stored) return stored.failure();
    if (*stored && (*stored)->is_object() && (*stored)->contains("sessionId")) {
      fresh["sessionId"] = (**stored)["sessionId"];
      if ((*stored)->contains("peerId")) fresh["peerId"] = (**stored)["peerId"];
    }
  }
  if (auto st = put_record(db, "orders", shop_id, order_id, fresh); !st) return st;
  if (stored_out) *stored_out = std::move(fresh);
  return {};
}

Task<ActionResult> sync_orders(App& app, service::State& state, const std::string& shop_id) {
  auto cookies = load_account_cookies(state, shop_id);
  if (!cookies) co_return cookies.failure();
  Run run;
  Status outcome = co_await run_order_sync(app, state, shop_id, *cookies, run);
  // Done before the outcome is looked at, because the calls may have changed the cookies even in a
  // failed run. If this write fails, its error is returned and no audit entry is made.
  if (auto saved = save_account_cookies(state, shop_id, *cookies); !saved) co_return saved.failure();

  auto db = lock_db(state.store());
  if (!db) co_return db.failure();
  if (!outcome) {
    // The failure is put in the audit before it is returned; if the audit cannot be written, that
    // error is returned instead.
    if (auto st = append_audit(db->db(), shop_id, "同步最近关联订单", "failed", outcome.error()); !st) {
      co_return st.failure();
    }
    co_return outcome.failure();
  }
  const std::string detail =
      "保存 " + std::to_string(run.count) + " 笔订单；" + std::to_string(run.skipped) + " 个会话查询失败";
  if (auto st = append_audit(db->db(), shop_id, "同步最近关联订单", "success", detail); !st) co_return st.failure();
  co_return json{{"count", run.count},
                 {"notice", run.count == 0 ? "最近会话接口未提供关联订单号；不代表没有订单。可按订单号查询。" : ""},
                 {"sessions", run.sessions},
                 {"skipped", run.skipped}};
}

}  // namespace tandrel::desk
