// The update check: the maker's feed compared with our own version, and the
// download page opened with the desktop's default handler.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app.hpp"
#include "core/service.hpp"
#include "platform/version.hpp"

namespace tandrel::updates {


inline constexpr std::size_t kFeedLimitBytes = 65536;
inline constexpr std::size_t kNotesLimit = 8000;

// {currentVersion, version, available, notes}.
Task<ActionResult> app_update_check(App& app, service::State& state);
// {ok: true} once the download page was handed to the launcher.
Task<ActionResult> app_update_open(App& app);

// Runs the shell's launcher on the blocking pool and answers its outcome.
Task<bool> launch(App& app, std::string uri);

}  // namespace tandrel::updates
