// The page's request reader: lone surrogates mended, then parsed within the
// nesting limit. Whatever it accepts prints and reads back as the same value.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "platform/json.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  auto parsed = jsonutil::parse_request(text);
  if (!parsed) return 0;
  if (jsonutil::nesting_depth(text) > jsonutil::kMaxDepth) std::abort();
  const std::string printed = jsonutil::canonical(*parsed);
  auto again = jsonutil::parse(printed);
  if (!again || jsonutil::canonical(*again) != printed) std::abort();
  if (parsed->is_object())
    for (const auto& [key, value] : parsed->items()) (void)jsonutil::int_member(*parsed, key);
  return 0;
}
