// Byte-level access to a store file for tests of a damaged or untouched store.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/store.hpp"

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

// A store as a run that met damage leaves it: 200 item rows, the page of one
// of them zeroed, a rule only in the -wal, and the mark beside it.
inline void make_marked_damaged_store(const std::string& path) {
  {
    auto db = open_store(path);
    if (!db) throw std::runtime_error("make_marked_damaged_store: " + db.error());
    for (int i = 0; i < 200; ++i) {
      json item = {{"note", i == 100 ? "DAMAGE-ME" : "fine"}};
      if (!put_record(*db, "items", "A", std::to_string(i), item))
        throw std::runtime_error("make_marked_damaged_store: cannot write");
    }
  }
  damage_page_holding(path, "DAMAGE-ME");
  auto db = open_store(path);
  if (!db) throw std::runtime_error("make_marked_damaged_store: " + db.error());
  if (!put_record(*db, "rules", "A", "in-wal", json::object()))
    throw std::runtime_error("make_marked_damaged_store: cannot write the -wal");
  if (list_records(*db, "items") || !store_damage_marked(path))
    throw std::runtime_error("make_marked_damaged_store: the damage was not met");
  // The connection that met the damage keeps the -wal apart on its close.
}

// Marks the store damaged as another process that meets the damage does: a
// child process opens the store and reads the records of `kind`, whose page
// damage_page_holding zeroed. True once the child made the mark.
inline bool mark_damaged_from_another_process(const std::string& path, const std::string& kind) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    bool met = false;
    {
      auto db = open_store(path);
      met = db && !list_records(*db, kind);
    }
    ::_exit(met ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return store_damage_marked(path);
}

}  // namespace tandrel::testing
