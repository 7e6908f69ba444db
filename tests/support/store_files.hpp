// Byte-level access to a store file for tests of a damaged or untouched store.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tandrel::testing {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Zeroes the start of the 4 KiB b-tree page that holds `needle`: SQLite finds
// the store damaged when a read reaches that page, and not before.
inline void damage_page_holding(const std::filesystem::path& file, const std::string& needle) {
  const std::string bytes = file_bytes(file);
  const auto at = bytes.find(needle);
  if (at == std::string::npos) throw std::runtime_error("damage_page_holding: the text is not in " + file.string());
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at / 4096 * 4096));
  const std::string zeros(16, '\0');
  if (!out.write(zeros.data(), static_cast<std::streamsize>(zeros.size())))
    throw std::runtime_error("damage_page_holding: cannot write " + file.string());
}

}  // namespace tandrel::testing
