/*
 * Keeps one writing connection and a pool of read-only ones on a single SQLite file. `open`
 * readies the writer first, because a read-only connection cannot create the file. Each
 * connection's mutex guards both its handle and its statement cache, so `prepare` relies on the
 * caller still holding it.
 */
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
  // Wrapped before `rc` is checked: SQLite usually hands back a handle even when opening fails,
  // and the error text is read from it.
  Db db(raw);
  if (rc != SQLITE_OK) return fail("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

}  // namespace

Database::Database(std::unique_ptr<Conn> writer, std::string path) : writer_(std::move(writer)), path_(std::move(path)) {
  sqlite3_commit_hook(
      writer_->db.raw(),
      [](void* count) {
        static_cast<std::atomic<std::uint64_t>*>(count)->fetch_add(1, std::memory_order_relaxed);
        // Zero lets the commit go on; any other value would turn it into a rollback.
        return 0;
      },
      &commits_);
  // Opened on first use, so a short-lived process (a command) opens only the writer.
  for (std::size_t i = 0; i < kReaders; ++i) readers_.push_back(std::make_unique<Conn>());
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
  // WAL mode is stored in the file, so readers opened later share it; the other two settings hold
  // for this connection only.
  if (auto st = writer->db.exec("PRAGMA journal_mode=WAL;PRAGMA foreign_keys=ON;PRAGMA synchronous=NORMAL;"); !st)
    return fail("cannot prepare " + path + ": " + st.error());
  return std::unique_ptr<Database>(new Database(std::move(writer), path));
}

Database::Conn* Database::take_reader() {
  // Rotates the first choice: with 8 readers, a start of 10 tries 2, 3, up to 7, then 0 and 1.
  const std::size_t start = next_reader_.fetch_add(1, std::memory_order_relaxed);
  Conn* conn = nullptr;
  for (std::size_t i = 0; i < readers_.size() && !conn; ++i) {
    Conn& c = *readers_[(start + i) % readers_.size()];
    if (c.mutex.try_lock()) conn = &c;
  }
  // All are busy, so wait for the first choice; the rotation spreads the waiters.
  if (!conn) {
    conn = readers_[start % readers_.size()].get();
    conn->mutex.lock();
  }
  if (!conn->db) {
    auto db = open_connection(path_, true);
    if (!db) {
      // The caller adopts the lock only from a non-null result, so it is released here; the next
      // taker tries opening again.
      conn->mutex.unlock();
      return nullptr;
    }
    conn->db = std::move(*db);
  }
  return conn;
}

Result<CachedStmt> Database::prepare(Db& db, const std::string& sql) {
  Conn* conn = writer_.get();
  for (auto& r : readers_)
    if (&r->db == &db) conn = r.get();
  auto it = conn->statements.find(sql);
  if (it == conn->statements.end()) {
    auto st = db.prepare(sql);
    if (!st) return st.failure();
    // Map elements stay put on a rehash, so pointers in earlier `CachedStmt`s remain valid.
    it = conn->statements.emplace(sql, std::move(*st)).first;
  }
  return CachedStmt(&it->second);
}

}  // namespace tandrel::backend
