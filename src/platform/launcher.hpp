// The desktop's default-handler launcher: xdg-open started directly with an
// argument vector (never through a shell), waited for, success on exit 0.
// Helper programs get the environment a program started from the desktop
// would: the settings meant for the engine's own processes stay with them.
#pragma once

#include <string>
#include <vector>

namespace tandrel {

// Blocks until xdg-open ends; run it off the main thread. A URI that is empty,
// starts with "-" (an option to xdg-open) or holds a control byte is refused.
bool launch_default_handler(const std::string& uri);

// Sets `name` in this process's environment for the engine's processes, which
// inherit it, unless the user set it already (theirs is kept and passed on).
// Call it before any thread starts.
void set_engine_variable(const char* name, const char* value);

// This process's environment, "NAME=value" each, without the variables
// set_engine_variable put there: what a helper program (the opener, the
// screenshot tool) is started with.
std::vector<std::string> helper_environment();

}  // namespace tandrel
