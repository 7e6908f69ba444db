// The backend's one SQLite file under its data folder (WAL, one writer at a
// time). Each route family keeps its tables behind its own narrow store
// interface and reaches the connection only through `with`.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include <memory>

#include "platform/sqlite.hpp"

namespace tandrel::backend {

inline constexpr std::string_view kBackendDbFile = "backend.sqlite3";

class Database {
 public:
  // Creates the folder (0700) and the file when missing.
  static Result<std::unique_ptr<Database>> open(const std::string& data_dir);

  // Runs fn(Db&) under the connection's lock and answers its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard g(mutex_);
    return fn(db_);
  }
  const std::string& path() const { return path_; }

 private:
  Database(Db db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  std::mutex mutex_;
  Db db_;
  std::string path_;
};

}  // namespace tandrel::backend
