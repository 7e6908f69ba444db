#include "database.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace tandrel::backend {

namespace {

// Enough for every server thread to read at once.
constexpr std::size_t kReaders = 8;

Result<Db> open_connection(const std::string& path, bool read_only) {
  sqlite3* raw = nullptr;
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return fail("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

}  // namespace

Database::Database(std::unique_ptr<Conn> writer, std::vector<std::unique_ptr<Conn>> readers, std::string path)
    : writer_(std::move(writer)), readers_(std::move(readers)), path_(std::move(path)) {
  by_handle_[writer_->db.raw()] = writer_.get();
  for (auto& r : readers_) by_handle_[r->db.raw()] = r.get();
}

Result<std::unique_ptr<Database>> Database::open(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create the data folder " + data_dir + ": " + ec.message());
  // Sessions and profiles live here: keep the folder to its owner.
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  const std::string path = (std::filesystem::path(data_dir) / kBackendDbFile).string();
  auto writer = std::make_unique<Conn>();
  auto db = open_connection(path, false);
  if (!db) return db.failure();
  writer->db = std::move(*db);
  if (auto st = writer->db.exec("PRAGMA journal_mode=WAL;PRAGMA foreign_keys=ON;PRAGMA synchronous=NORMAL;"); !st)
    return fail("cannot prepare " + path + ": " + st.error());
  // The readers open once the file is in WAL mode, so they never block the writer.
  std::vector<std::unique_ptr<Conn>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    auto reader = std::make_unique<Conn>();
    auto rdb = open_connection(path, true);
    if (!rdb) return rdb.failure();
    reader->db = std::move(*rdb);
    readers.push_back(std::move(reader));
  }
  return std::unique_ptr<Database>(new Database(std::move(writer), std::move(readers), path));
}

Database::Conn& Database::take_reader() {
  const std::size_t start = next_reader_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    Conn& c = *readers_[(start + i) % readers_.size()];
    if (c.mutex.try_lock()) return c;
  }
  Conn& c = *readers_[start % readers_.size()];
  c.mutex.lock();
  return c;
}

Result<CachedStmt> Database::prepare(Db& db, const std::string& sql) {
  Conn* conn = by_handle_.at(db.raw());
  auto it = conn->statements.find(sql);
  if (it == conn->statements.end()) {
    auto st = db.prepare(sql);
    if (!st) return st.failure();
    it = conn->statements.emplace(sql, std::move(*st)).first;
  }
  return CachedStmt(&it->second);
}

}  // namespace tandrel::backend
