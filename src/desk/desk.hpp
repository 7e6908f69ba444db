// The seller desk's handlers: local actions on the store, and live marketplace actions.
#pragma once

#include <string>

#include "core/app.hpp"
#include "core/service.hpp"

namespace tandrel::desk {

// Every action that works on the store alone; "未知本地操作" otherwise. The payload
// is read in place (an import's is thousands of rows): it must outlive the task.
Task<ActionResult> handle_local_action(App& app, service::State& state, std::string action, const json& payload);

// "sync_*" and the live marketplace actions; takes the operation lock first.
Task<ActionResult> handle_live_action(App& app, service::State& state, std::string action, json payload);

}  // namespace tandrel::desk
