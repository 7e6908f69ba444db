// How long a test waits for what a correct program does before it counts as
// hung. It measures nothing: a sanitizer build beside other runs on a loaded
// machine can take minutes where an idle one takes a second.
#pragma once

#include <chrono>

namespace tandrel::testing {

inline constexpr std::chrono::milliseconds kHungWait = std::chrono::minutes(5);

}  // namespace tandrel::testing
