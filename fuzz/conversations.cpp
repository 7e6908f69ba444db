// The conversation-list reply: the session records, the paging state read
// from it, and the page state kept on a record between syncs.
#include "fuzz_support.hpp"
#include "market/conversations.hpp"
#include "platform/json.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json body = jsonutil::parse_or_discarded(fuzz::text_of(data, size));
  if (body.is_discarded()) return 0;
  auto list = parse_conversations("2200001", body);
  if (!list) return 0;
  auto page = read_page_state(body, *list, kNewestCursor);
  json record = {{"id", "2200001"}};
  merge_recent_ids(record, "recent", *list);
  if (page) store_page_state(record, "newest", page->next_cursor, page->has_more, true);
  (void)stored_page_cursor(record, "newest", true);
  (void)stored_page_cursor(record, "newest", false);
  // The same readers on a stored record that came from elsewhere.
  (void)stored_page_cursor(body, "newest", true);
  (void)jsonutil::canonical(record);
  return 0;
}
