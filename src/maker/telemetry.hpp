// Operation telemetry: usage events queued per user in the store and handed
// to the backend in batches by the sync cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/service.hpp"
#include "platform/runtime.hpp"

namespace tandrel::telemetry {

inline constexpr std::int64_t kMaxDurationMs = 86'400'000;
inline constexpr std::size_t kBatchSize = 50;
// The backend takes a shop id of at most this many bytes in an event.
inline constexpr std::size_t kMaxAccountIdBytes = 200;
// The oldest events are dropped beyond this many per user.
inline constexpr std::int64_t kMaxQueuedPerUser = 10'000;

Status ensure_operation_outbox(Db& db);

// Queues one OperationEvent; nothing for an empty user or a demo shop.
Status record_operation_event(service::State& state, std::string_view user, std::string_view name, bool success,
                              std::uint64_t duration_ms, std::string_view account_id,
                              std::optional<std::string> target_id);

// The action `app_event`: {ok: true}, or "未知统计事件".
ActionResult handle_app_event(service::State& state, const json& payload);

// Delivers at most one batch of the signed-in user's events: the ones the
// backend accepts or refuses leave the queue (refused ones are counted on
// standard error); the failure text is only for the caller to drop.
Task<Status> flush_operation_events(Runtime& rt, std::string base_url, service::State& state);

}  // namespace tandrel::telemetry
