// The maker's update feed body and the version text inside it.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "core/config.hpp"
#include "maker/update.hpp"
#include "platform/version.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)updates::parse_version(text);
  auto answer = updates::read_update_feed(std::string(text), Settings{}.update_platform_key);
  if (answer && !answer->is_object()) std::abort();
  return 0;
}
