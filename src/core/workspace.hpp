// Whose business data the main tables hold, and the switch between owners.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/store.hpp"

namespace tandrel {

// The tables whose rows belong to the workspace owner, in switch order.
inline constexpr std::string_view kSwitchedTables[] = {"records", "credentials", "audit", "meta", "dedup"};

// none: never bound; "": the signed-out workspace; otherwise a user id.
Result<std::optional<std::string>> workspace_owner(Db& db);

// Makes `target` the owner: stashes the current owner's rows under it and
// brings back the target's, inside one savepoint. The caller holds the store.
Status switch_workspace(Db& db, std::string_view target);

}  // namespace tandrel
