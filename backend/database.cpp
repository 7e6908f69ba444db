#include "database.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace tandrel::backend {

Result<std::unique_ptr<Database>> Database::open(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create the data folder " + data_dir + ": " + ec.message());
  // Sessions and profiles live here: keep the folder to its owner.
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  const std::string path = (std::filesystem::path(data_dir) / kBackendDbFile).string();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return fail("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(raw, 5000);
  if (auto st = db.exec("PRAGMA journal_mode=WAL;PRAGMA foreign_keys=ON;PRAGMA synchronous=NORMAL;"); !st)
    return fail("cannot prepare " + path + ": " + st.error());
  return std::unique_ptr<Database>(new Database(std::move(db), path));
}

}  // namespace tandrel::backend
