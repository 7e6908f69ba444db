// The live action sync_orders: the orders named by the head cards of a shop's
// recent conversations, fetched one after another and stored.
#pragma once

#include <string>

#include "core/app.hpp"
#include "core/service.hpp"

namespace tandrel::desk {

// The pause after each head-card request.
inline constexpr std::int64_t kHeadCardPauseMs = 150;

Task<ActionResult> sync_orders(App& app, service::State& state, const std::string& shop_id);

}  // namespace tandrel::desk
