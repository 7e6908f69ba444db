// Shared by the fuzz targets: the input as text, its parts, and a scratch
// folder that lives as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input up to the first newline, and the rest: targets with two inputs
// (a header and a body, a payload and a record) read them this way.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// A fresh folder under /dev/shm (memory, where there is one) removed at exit.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "tandrel-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    static fs::path made = pattern;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made;
  }();
  return folder;
}

}  // namespace tandrel::fuzz
