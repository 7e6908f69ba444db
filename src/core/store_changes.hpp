// Which records moved since a point a reader names, so a window that already
// holds the workspace can fetch only what changed. This connection's writes
// are counted by temporary triggers; a commit by any other connection moves
// SQLite's data_version instead, and a reader then has to start over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite.hpp"

namespace tandrel {

// A point in the change history of one connection.
struct ChangeMark {
  std::string epoch;  // differs for every connection, so an old mark never matches a new one
  std::int64_t seq = 0;
  std::int64_t data_version = 0;
  bool operator==(const ChangeMark&) const = default;
};

// The mark as one text, "epoch.seq.data_version", and back; nullopt for
// anything else. Both counts only grow, and the page orders two marks of one
// epoch by them to drop a reply that lands after a newer one.
std::string change_mark_text(const ChangeMark& mark);
std::optional<ChangeMark> parse_change_mark(std::string_view text);

// Starts counting changes to records of the given kinds on this connection
// (again a no-op once done). Changes made before are not counted, so a reader
// takes its first mark after this.
Status track_record_changes(Db& db, std::span<const std::string_view> kinds);

// The current mark; nullopt inside an open transaction, whose rollback would
// take back counted changes.
Result<std::optional<ChangeMark>> current_change_mark(Db& db);

// A record written or removed after a mark: its rowid, and its kind and body
// when it still exists.
struct RecordChange {
  std::int64_t rowid = 0;
  std::optional<std::string> kind;
  std::string body;
};

// The records that moved after `since` (by rowid), or nullopt when `since`
// cannot be answered from the count (another connection, another epoch, or
// more than `limit` records moved).
Result<std::optional<std::vector<RecordChange>>> record_changes_since(Db& db, const ChangeMark& since,
                                                                      std::size_t limit);

}  // namespace tandrel
