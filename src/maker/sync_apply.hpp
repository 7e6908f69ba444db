// Applying one pulled record to the local store, and recording each point at
// which the machine and the backend agree on a key. Runs on a connection the
// caller has locked, inside the caller's savepoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/action.hpp"
#include "core/store.hpp"
#include "maker/sync_records.hpp"

namespace tandrel::cloud {

// An integer-typed JSON number within the signed 64-bit range (12.0 is not one).
std::optional<std::int64_t> strict_int64(const json& value);

// The backend holds `version` with this payload: state written, conflict row
// gone, and the queued payload gone when it is this same text.
Status record_cloud_write(Db& db, std::string_view user, const SyncKey& key, std::int64_t version,
                          const json& payload);

// The local record of the key in synced form (accountId set), or null.
json local_sync_payload(Db& db, const SyncKey& key);

Status delete_account_credentials(Db& db, std::string_view account);

// A pulled element as the program takes it.
struct PulledRecord {
  SyncKey key;
  std::int64_t version = 0;
  json payload;  // the synced form; null: deleted in the cloud
};
// The element checked for what it is, before the store is touched:
// "云端记录类型或编号无效", "云端版本无效", "云端记录身份不一致",
// "云端店铺模式无效". Such a record can never be taken, however often pulled.
Result<PulledRecord> read_pulled_record(const json& element);

// Applies a checked element (`element` is kept whole in a conflict row);
// its errors are the store's.
Result<bool> apply_pulled_record(Db& db, std::string_view user, const PulledRecord& remote, const json& element);

// Both steps: true when the local store was written; false when the element
// was stale, already known, or became a conflict row.
Result<bool> apply_remote_record(Db& db, std::string_view user, const json& element);

}  // namespace tandrel::cloud
