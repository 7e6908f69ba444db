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

// What runs after a committed switch, on the same connection: the program sets
// the demo-workspace seed here once at start-up (it lives in a folder above).
// Its failure is answered, but the switch stays done.
using AfterSwitch = Status (*)(Db& db);
void set_after_switch(AfterSwitch fn);

}  // namespace tandrel
