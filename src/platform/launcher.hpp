// The desktop's default-handler launcher: xdg-open started directly with an
// argument vector (never through a shell), waited for, success on exit 0.
#pragma once

#include <string>

namespace tandrel {

// Blocks until xdg-open ends; run it off the main thread. A URI that is empty,
// starts with "-" (an option to xdg-open) or holds a control byte is refused.
bool launch_default_handler(const std::string& uri);

}  // namespace tandrel
