// Conversation-list replies of the chat gateway as session records, and the
// paging state with which the chat syncs keep their place in the
// marketplace's newest-first lists (conversations and message history alike).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/action.hpp"

namespace tandrel {

// 2^53 - 1: the cursor of the first page.
inline constexpr std::int64_t kNewestCursor = 9007199254740991;

struct Page {
  std::vector<json> list;
  std::int64_t next_cursor = 0;
  bool has_more = false;
};

Result<std::vector<json>> parse_conversations(std::string_view shop_id, const json& body);
Result<Page> read_page_state(const json& body, std::vector<json> list, std::int64_t sent_cursor);
// Without `overwrite` an existing page state is kept (a refresh of the newest page).
void store_page_state(json& record, std::string_view key, std::int64_t cursor, bool has_more, bool overwrite);
// The cursor of the next request; nullopt when the stored state says nothing older exists.
Result<std::optional<std::int64_t>> stored_page_cursor(const json& record, std::string_view key, bool older);
// Appends the records' ids that the list under `key` does not hold yet.
void merge_recent_ids(json& record, std::string_view key, const std::vector<json>& records);

}  // namespace tandrel
