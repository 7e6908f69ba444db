// Live marketplace actions of the seller desk.
#include "desk.hpp"

namespace tandrel::desk {

Task<ActionResult> handle_live_action(App& app, service::State& state, std::string action, json payload) {
  co_return fail("该操作尚未支持");
}

}  // namespace tandrel::desk
