// The record forms the program and the maker's backend agree on for the cloud
// sync: the synced kinds and fields, the synced form of a record, ids and keys.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tandrel::cloud {

// The kinds that take part, in the order the snapshot reads them.
std::span<const std::string_view> synced_kinds();
bool is_synced_kind(std::string_view kind);
// The kind's synced fields in order; empty for any other text.
std::span<const std::string_view> synced_fields(std::string_view kind);

// The synced form: only the kind's fields, reduced; a non-object gives {}.
json normalize_sync_record(std::string_view kind, const json& body);

// 1..160 bytes of ASCII letters, digits and _ . : @ -.
bool valid_sync_id(std::string_view text);

struct SyncKey {
  std::string kind;
  std::string account_id;
  std::string id;
  // Kind, then shop, then id, byte by byte.
  auto operator<=>(const SyncKey&) const = default;
};

// The key of a pulled element or a resolve payload; "云端记录类型或编号无效".
Result<SyncKey> parse_sync_key(const json& record);

}  // namespace tandrel::cloud
