// The six app-account actions: sign-in start and poll, the status check with
// its periodic confirmation by the backend, the profile and survey saves, and
// sign-out. The workspace follows the session at every change.
#pragma once

#include <string>

#include "core/action.hpp"
#include "core/app.hpp"
#include "core/service.hpp"
#include "maker/product_auth.hpp"

namespace tandrel::product_auth {

// A stored session is confirmed with the backend at most this often.
inline constexpr std::int64_t kVerifyEveryMs = 300'000;
// Polls without `callback` closer together than this send nothing.
inline constexpr std::int64_t kPollSpacingMs = 1'000;

Task<ActionResult> handle_app_auth(App& app, Auth& auth, service::State& state, const std::string& action,
                                   const json& payload);

}  // namespace tandrel::product_auth
