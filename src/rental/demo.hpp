// The demo workspace: the base dataset, the four generated rental shops and
// the device details, each step once per workspace (marked in `meta`).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/store.hpp"

namespace tandrel::rental {

// The base dataset (once, mark "seed"), then upgrade_demo_workspace. Runs on a
// connection outside any transaction.
Status seed_demo(Db& db);
// The generated rental shops (mark "demo_scale_v1") and the group and tags of
// their devices (mark "demo_device_metadata_v1"), each in its own transaction.
Status upgrade_demo_workspace(Db& db);
// The generated rental shops, inside the caller's open transaction.
Status seed_demo_scale(Db& db);

// The compiled-in base dataset: one JSON object of record kinds.
std::string_view demo_dataset_text();

}  // namespace tandrel::rental
