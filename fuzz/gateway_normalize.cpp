// Gateway list and order replies into the desk's records, and the number and
// image-address readers they use on single fields.
#include "fuzz_support.hpp"
#include "market/normalize.hpp"
#include "platform/json.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)parse_i64_text(text);
  (void)parse_decimal_text(text);
  (void)fix_image_url(text);
  (void)order_status_label(text);
  json reply = jsonutil::parse_or_discarded(text);
  if (reply.is_discarded()) return 0;
  for (std::string_view kind : {"items", "messages", "sessions"}) {
    auto list = normalize_gateway_list(kind, "2200001", reply);
    if (list)
      for (const auto& record : *list) (void)jsonutil::canonical(record);
  }
  if (auto order = normalize_order_detail("2200001", "order-1", reply)) (void)jsonutil::canonical(*order);
  (void)pick_image_url(reply);
  (void)money_fen(reply, {"price", "data.price"}, {"priceText", "data.priceText"});
  return 0;
}
