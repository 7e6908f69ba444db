// The two rental-side actions that work on the desktop rather than the store:
// the device-import template download and the screen-clip launch.
#pragma once

#include <span>
#include <string>

#include "core/action.hpp"
#include "platform/shell.hpp"

namespace tandrel::rental {

// The device-import workbook, byte for byte the embedded page file
// "/templates/device-import.xlsx" (generated at build time).
std::span<const unsigned char> device_template_bytes();

// Writes the whole workbook at the file's position, continuing after partial
// and interrupted writes; false when a write fails or accepts nothing.
bool write_device_import_template(int fd);

// rental_device_template: a fresh "设备导入模板-<uuid>.xlsx" in the Downloads
// folder the shell named (or failed to name); answers {path}.
ActionResult save_device_template(const Result<std::string>& downloads_dir);

// capture_image: starts the desktop's area-screenshot-to-clipboard tool
// (blocking; run it on the blocking pool); answers {clipboard: true}.
ActionResult launch_screen_clip(Shell& shell);

}  // namespace tandrel::rental
