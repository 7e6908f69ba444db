// Addresses: the URL parser and every navigation filter that decides on one
// (the seller login window, the sign-in window, banner links).
#include <cstdlib>

#include "core/config.hpp"
#include "fuzz_support.hpp"
#include "maker/marketing.hpp"
#include "maker/sign_in_window.hpp"
#include "market/login_window.hpp"
#include "platform/url.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Settings settings;
  const auto text = fuzz::text_of(data, size);
  auto parsed = url::parse_http_url(text);
  if (parsed && parsed->scheme != "http" && parsed->scheme != "https") std::abort();
  const bool login = login::allow_login_navigation(settings.login_domains, text);
  if (login && (!parsed || parsed->scheme != "https")) std::abort();
  (void)product_auth::classify_navigation(settings, text);
  (void)product_auth::on_backend(settings, text);
  (void)product_auth::check_authorization_url(settings, text);
  if (auto link = url::normalised_https_link(text)) {
    // A normalised link is a fixed point.
    auto again = url::normalised_https_link(*link);
    if (!again || *again != *link) std::abort();
  }
  return 0;
}
