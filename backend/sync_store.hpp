// Each user's synced business records as the backend keeps them: one row per
// record key with its version, a tombstone for a deletion, and a per-user
// change sequence that the pull cursor walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"
#include "platform/sync_forms.hpp"

namespace tandrel::backend {

struct CloudRecord {
  cloud::SyncKey key;
  std::int64_t version = 0;
  bool deleted = false;
  json data;             // null for a tombstone
  std::int64_t seq = 0;  // the user's change sequence at the last write
};
// {kind, accountId, id, version, deleted, data}: one element of a pull page.
json record_json(const CloudRecord& record);
// The length of record_json(record).dump() at most, from the stored data text.
std::size_t record_json_bytes(const cloud::SyncKey& key, std::size_t data_text_bytes);

// A pull page's records as sent at most, whatever its record limit: a pull of
// many large records takes more pages instead of one large answer held in
// memory until the client has read it.
inline constexpr std::size_t kMaxPullPageBytes = std::size_t{2} << 20;

struct SyncPage {
  std::vector<CloudRecord> records;
  std::int64_t next_cursor = 0;
  bool has_more = false;
};

struct SyncWrite {
  enum Outcome { kUpdated, kCreated, kConflict } outcome = kUpdated;
  // The record as now stored; on a conflict the current one (none when the
  // key was never written).
  std::optional<CloudRecord> record;
};

class SyncStore {
 public:
  virtual ~SyncStore() = default;
  // The user's records changed after `after`, in change order, at most `limit`
  // and at most `max_bytes` of them as `record_json` writes them; a first
  // record larger than that still comes, alone, so a page never stands still.
  virtual Result<SyncPage> changes(const std::string& user, std::int64_t after, std::int64_t limit,
                                   std::size_t max_bytes) = 0;
  // Writes `data` (null: delete) when `expected` is the stored version (0 for
  // a key never written); otherwise a conflict. Writing what is already stored
  // changes nothing and keeps the version.
  virtual Result<SyncWrite> write(const std::string& user, const cloud::SyncKey& key, std::int64_t expected,
                                  const json& data) = 0;
};

std::unique_ptr<SyncStore> sqlite_sync_store(Database& db);

}  // namespace tandrel::backend
