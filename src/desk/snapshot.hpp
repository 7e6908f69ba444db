// The workspace snapshot: every record of the sixteen kinds plus the newest
// audit rows, as one JSON object.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/service.hpp"
#include "core/store.hpp"

namespace tandrel::desk {

// The kinds in the order they are read.
inline constexpr std::array<std::string_view, 16> kSnapshotKinds = {
    "accounts",  "sessions",     "messages", "orders",      "items",            "rules",
    "drafts",    "quickReplies", "customers", "chatSettings", "sessionMeta",     "staff",
    "customerProfiles", "rentalSettings", "rentalDevices", "rentals"};

// The snapshot as canonical JSON text, assembled from the stored bodies
// without building a value for each one, wrapped for the reply (raw_json).
// The caller holds the store lock.
Result<json> snapshot_reply(Db& db);
// The same text as a string.
Result<std::string> snapshot_text(Db& db);

// The same snapshot built as a json value (every body parsed).
Result<json> snapshot_value(Db& db);

// The "snapshot" action. Without "since" in the payload: the whole snapshot.
// With "since" (a mark from an earlier reply, or "" for none) the reply also
// carries "revision", the mark to name next time, and is either
//  - the whole snapshot plus "rowids": per kind, each record's row id in
//    list order, or
//  - only what moved: "changes": {"rows": [[rowid, kind, body]...] in rowid
//    order, "gone": [rowid...]} plus "logs" whole.
// A list keeps its records in rowid order, so a reader that replaces, drops
// and inserts by row id holds exactly what the whole snapshot would show.
ActionResult snapshot_action(service::State& state, const json& payload);

}  // namespace tandrel::desk
