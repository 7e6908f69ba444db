// Release versions as the update feed and the backend's release table write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tandrel::updates {

using Version = std::array<std::uint64_t, 3>;

// Exactly three dot-separated pieces, each one or more digits with an optional
// leading "+", within 64 bits; none otherwise.
std::optional<Version> parse_version(std::string_view text);

}  // namespace tandrel::updates
