// Pasted cookie text (a Cookie header or a JSON list) and Set-Cookie values
// merged into a stored map: a map the reader accepts is valid and its texts
// read back to the same map.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "market/cookies.hpp"
#include "platform/json.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  auto parsed = parse_cookie_input(text, ".pellow.example");
  if (parsed) {
    if (!validate_cookies(*parsed)) std::abort();
    auto again = parse_cookie_input(cookie_header(*parsed), ".pellow.example");
    if (!again || *again != *parsed) std::abort();
    (void)cookies_json_text(*parsed);
  }
  // Every line as one Set-Cookie value on a usable map.
  AccountCookies map = {{"unb", "2200001"}, {"cookie2", "c2"}, {"_m_h5_tk", "tk_1"}};
  std::string_view rest = text;
  while (!rest.empty()) {
    auto [line, tail] = fuzz::split_line(rest);
    (void)set_cookie_value_usable(line);
    merge_set_cookies(map, line);
    if (tail.empty() && line.size() == rest.size()) break;
    rest = tail;
  }
  (void)validate_cookies(map);
  (void)cookie_header(map);
  (void)cookies_json_text(map);
  return 0;
}
