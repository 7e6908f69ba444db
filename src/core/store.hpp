// The local store: one SQLite connection, the generic record model, the audit
// log and the per-shop cookie maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"
#include "platform/sqlite.hpp"

namespace tandrel {



inline constexpr std::string_view kDbFileName = "assistant.sqlite3";
inline constexpr std::string_view kNewerStoreText = "数据来自更新版本的 Tandrel，请升级后再打开";

// Opens the store read-write, creating it when missing. A store of a newer program is refused before anything is
// written to it. The connection answers the seller's texts for SQLite's failures, and marks the store damaged (see
// store_damage_marked) when SQLite finds it so. Once the store is marked, by this connection or by another process,
// it writes nothing (each write answers the damage) and its close leaves the -wal apart, so the store and its -wal
// stay as they were found.
Result<Db> open_store(const std::string& path);

// How far a store opened as it is can be changed.
enum class StoreMode {
  kWritable,
  kReadOnly,  // the file or its folder cannot be changed: reads only
  kNoSpace,   // the disk was full (or the files at the size limit) at open: held exclusively, saves work again
              // once there is room
};
struct OpenedStore {
  Db db;
  StoreMode mode = StoreMode::kWritable;
};
// open_store, but a store that cannot be changed, or whose disk is full, is
// still opened for reading.
Result<OpenedStore> open_store_as_found(const std::string& path);

// A read met damage: the store is set aside at the next start, and nothing
// may open it before. Checked before any open: opening a store in WAL mode and
// closing it again already writes to it.
bool store_damage_marked(const std::string& path);
// Renames the damaged store with its -wal and -shm beside it, unchanged, under one new name, which the mark notes
// on disk before anything moves; the mark, naming them, goes along as <new>.damaged. A set-aside cut short at any
// point is finished by the next one, under the name first chosen. Answers the new store path, or none when the
// mark stood alone (nothing left to keep).
Result<std::optional<std::string>> set_damaged_store_aside(const std::string& path);
// The same, asking `stop_after` after each change it makes to the disk (counted from 1); true stops it there, as a
// crash would, and it answers a failure. For tests of a cut-short set-aside.
Result<std::optional<std::string>> set_damaged_store_aside(const std::string& path,
                                                           const std::function<bool(int)>& stop_after);
// The busy timeout of connections opened from now on (5000 ms unless set).
// Only test builds change it: their processes race over one file on a
// machine whose load the tests cannot know.
void set_store_busy_timeout_ms(int ms);

// "记录不存在" for a missing row and for a failed read alike.
Result<json> get_record(Db& db, std::string_view kind, std::string_view account, std::string_view id);
// Tells a missing row (nullopt) from a failed read (failure text).
Result<std::optional<json>> find_record(Db& db, std::string_view kind, std::string_view account,
                                        std::string_view id);
Status put_record(Db& db, std::string_view kind, std::string_view account, std::string_view id,
                  const json& body);
// put_record for many records in a row: the statement is prepared once.
class RecordWriter {
 public:
  static Result<RecordWriter> open(Db& db);
  Status put(std::string_view kind, std::string_view account, std::string_view id, const json& body);
  // `body` must already be the canonical text of a JSON object (what put
  // would store for it): for bulk writers that build the text themselves.
  Status put_text(std::string_view kind, std::string_view account, std::string_view id, std::string_view body);

 private:
  explicit RecordWriter(Stmt st) : st_(std::move(st)) {}
  Stmt st_;
};
Result<std::vector<json>> list_records(Db& db, std::string_view kind);
// The stored bodies as text, in storage order, without parsing (snapshot fast path).
Result<std::vector<std::string>> list_record_texts(Db& db, std::string_view kind);
Status delete_record(Db& db, std::string_view kind, std::string_view account, std::string_view id);
Status append_audit(Db& db, std::string_view account, std::string_view action, std::string_view status,
                    std::string_view detail);
// The newest 100 audit rows, newest first.
Result<std::vector<json>> read_audit_rows(Db& db);

using AccountCookies = std::map<std::string, std::string>;
// nullopt: no row stored.
Result<std::optional<AccountCookies>> load_credentials(Db& db, std::string_view account);
// Writes the map protected (the form the loader reads back).
Status store_credentials(Db& db, std::string_view account, const AccountCookies& cookies);
Status remove_account_data(Db& db, std::string_view account);

}  // namespace tandrel
