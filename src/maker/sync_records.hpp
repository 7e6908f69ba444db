// What the cloud sync exchanges and where it keeps its bookkeeping: the synced
// kinds and fields, the synced form of a record, the record key, and the four
// per-user sync tables. Every call works on a connection its caller has locked.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/action.hpp"
#include "core/store.hpp"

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

// The synced form of a record's data under its key, checked as the program
// takes a pulled record and the backend takes a pushed one: the data's `id`
// and `accountId` must be the key's ("云端记录身份不一致"; a shop is keyed by
// its own id), and a shop must be "live" ("云端店铺模式无效").
Result<json> checked_record_form(const SyncKey& key, const json& data);

// The stored text of a payload: canonical JSON, "null" for a deletion.
std::string payload_text(const json& payload);

Status ensure_sync_tables(Db& db);

// A statement on one key of the sync tables: the user and the key bound as
// ?1..?4 (and `text` as ?5 when given).
Result<Stmt> keyed(Db& db, std::string_view sql, std::string_view user, const SyncKey& key);
Status run_keyed(Db& db, std::string_view sql, std::string_view user, const SyncKey& key,
                 std::optional<std::string_view> text = std::nullopt);

// (kind, synced form with accountId set) of every synced record of the live shops.
using SnapshotEntry = std::pair<std::string, json>;
Result<std::vector<SnapshotEntry>> local_sync_snapshot(Db& db);

struct SyncState {
  std::int64_t version = 0;
  json payload;
  std::string text;  // the payload as stored
};
// "同步记录损坏" when the stored payload is not JSON.
Result<std::optional<SyncState>> read_sync_state(Db& db, std::string_view user, const SyncKey& key);

Result<std::optional<std::int64_t>> load_sync_cursor(Db& db, std::string_view user);
Status store_sync_cursor(Db& db, std::string_view user, std::int64_t cursor);

Result<std::optional<std::string>> load_outbox_payload(Db& db, std::string_view user, const SyncKey& key);
Status queue_outbox_payload(Db& db, std::string_view user, const SyncKey& key, std::string_view text);
Status drop_outbox_payload(Db& db, std::string_view user, const SyncKey& key);

Result<bool> has_conflict(Db& db, std::string_view user, const SyncKey& key);
Status store_conflict(Db& db, std::string_view user, const SyncKey& key, std::string_view remote_text);
Result<std::int64_t> count_conflicts(Db& db, std::string_view user);

// Keys the backend is known to hold as present.
Result<std::vector<SyncKey>> agreed_present_keys(Db& db, std::string_view user);

}  // namespace tandrel::cloud
