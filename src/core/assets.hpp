// The embedded front end: every file of public/, Brotli-compressed at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"

namespace tandrel::assets {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
};

// Generated at build time.
std::span<const EmbeddedFile> files();
// "'sha256-…'" of every embedded .js file as served, sorted.
std::span<const std::string_view> script_hashes();

// Exact path lookup; nullptr when unknown.
const EmbeddedFile* find(std::string_view path);
Result<std::string> contents(const EmbeddedFile& file);

// The brand icon as PNG in the window-icon sizes (generated at build time).
std::vector<std::string_view> window_icon_pngs();

}  // namespace tandrel::assets
