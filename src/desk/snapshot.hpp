// The workspace snapshot: every record of the sixteen kinds plus the newest
// audit rows, as one JSON object.
#pragma once

#include <array>
#include <string>
#include <string_view>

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

}  // namespace tandrel::desk
