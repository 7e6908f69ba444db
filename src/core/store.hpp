// The local store: one SQLite connection, the generic record model, the audit
// log and the per-shop cookie maps.
#pragma once

#include <atomic>
#include <cstdint>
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

Result<Db> open_store(const std::string& path);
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
