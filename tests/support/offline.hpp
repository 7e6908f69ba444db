// Tests reach a maker's backend only when they name one: by default the
// program's backend address is a closed loopback port, so a stand-in left
// running on the built-in address (or one another test started) never answers.
#pragma once

#include "core/config.hpp"

namespace tandrel::testing {

inline constexpr const char* kNoBackendUrl = "http://127.0.0.1:9";

inline Settings offline_settings() {
  Settings s;
  s.backend_base_url = kNoBackendUrl;
  return s;
}

}  // namespace tandrel::testing
