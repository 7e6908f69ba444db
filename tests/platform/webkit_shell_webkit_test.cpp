// The web processes' memory settings as the engine keeps them.
#include <gtest/gtest.h>

#include "platform/webkit_shell_impl.hpp"

using namespace tandrel;

TEST(WebProcessMemory, BothPressureSharesTakeEffect) {
  // The engine drops, with only a warning, a conservative share that is not
  // below the strict one in force at the time.
  WebKitMemoryPressureSettings* settings = webkit_detail::web_memory_pressure_settings();
  EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(settings), 256u);
  EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(settings), 0.25);
  EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(settings), 0.55);
  webkit_memory_pressure_settings_free(settings);
}
