// The live action sync_orders: the orders named by the head cards of a shop's
// recent conversations, fetched one after another and stored.
#pragma once

#include <string>

#include "core/app.hpp"
#include "core/service.hpp"
#include "core/store.hpp"

namespace tandrel::desk {

// The pause after each head-card request.
inline constexpr std::int64_t kHeadCardPauseMs = 150;

// Stores an order fetched by any road (order query, chat orders, order sync):
// the fresh record replaces the stored one, except that a conversation link
// (sessionId, peerId) stored earlier survives a fresh record without one.
// `stored_out` receives the record as written.
Status put_order_record(Db& db, std::string_view shop_id, std::string_view order_id, json fresh, json* stored_out);

Task<ActionResult> sync_orders(App& app, service::State& state, const std::string& shop_id);

}  // namespace tandrel::desk
