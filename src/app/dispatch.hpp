// The one page command and the action dispatcher.
#pragma once

#include <optional>
#include <string>

#include "core/app.hpp"

namespace tandrel {

// Takes a "request" call: starts one task and answers true at once; any other
// command name answers false (the shell rejects it).
bool handle_invoke(App& app, Invoke call);

// Caller checks, app-account gate, window scope, routing and after-action effects.
// `url` is the calling web view's address as read at the start of the call.
Task<ActionResult> dispatch_request(App& app, std::string label, std::optional<std::string> url,
                                    std::string action, json payload);

}  // namespace tandrel
