// Open sync conflicts: listing both sides, and settling one for the local or
// the cloud side.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/action.hpp"
#include "core/service.hpp"
#include "maker/sync_records.hpp"
#include "platform/runtime.hpp"

namespace tandrel::cloud {

// At most 100 conflicts of the signed-in user; [] when signed out.
ActionResult list_sync_conflicts(service::State& state);

// {kind, accountId, id, local, cloud}, thumbnails left out. Cannot fail.
json build_conflict_record(Db& db, const SyncKey& key, std::string_view remote_text);

// "cloud": the queued local change is dropped and the pulled record applied;
// "local": the cloud version is agreed and the local record goes out next.
ActionResult apply_conflict_choice(std::string_view choice, Db& db, std::string_view user, const SyncKey& key,
                                   std::int64_t version, const json& local, const json& remote);

// The action `app_sync_resolve`; holds the operation lock throughout.
Task<ActionResult> resolve_sync_conflict(service::State& state, json payload);

}  // namespace tandrel::cloud
