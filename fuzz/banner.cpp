// The home-banner reply: the banner chosen (first, or by id) and its link.
// The first line is the page's payload, the rest the backend's reply.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "maker/marketing.hpp"
#include "platform/json.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, rest] = fuzz::split_line(fuzz::text_of(data, size));
  json payload = jsonutil::parse_or_discarded(first);
  if (payload.is_discarded()) payload = json::object();
  json reply = jsonutil::parse_or_discarded(rest);
  if (reply.is_discarded()) return 0;
  (void)marketing::choose_banner(reply, payload);
  auto link = marketing::banner_link(reply, payload);
  if (link && link->rfind("https://", 0) != 0) std::abort();
  return 0;
}
