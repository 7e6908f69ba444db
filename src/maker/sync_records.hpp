// What the cloud sync exchanges and where it keeps its bookkeeping: the synced
// kinds and fields, the synced form of a record, the record key, and the five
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
#include "platform/sync_forms.hpp"

namespace tandrel::cloud {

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

// Records refused on the pull, with the reason: the cursor moves past them, so
// they stand here until that key is pulled again in a form the program takes
// or is pushed from here.
Status store_pull_refusal(Db& db, std::string_view user, const SyncKey& key, std::string_view reason);
Status drop_pull_refusal(Db& db, std::string_view user, const SyncKey& key);
// The user's standing refusals as {kind, accountId, id, error}, in key order.
Result<json> standing_pull_refusals(Db& db, std::string_view user);

// Keys the backend is known to hold as present.
Result<std::vector<SyncKey>> agreed_present_keys(Db& db, std::string_view user);

}  // namespace tandrel::cloud
