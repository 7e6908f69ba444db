#include "core/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace tandrel {

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS records(kind TEXT NOT NULL, account TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT "
    "NULL, PRIMARY KEY(kind,account,id));"
    "CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY, account TEXT NOT NULL, action TEXT NOT NULL, status "
    "TEXT NOT NULL, detail TEXT NOT NULL, time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS credentials(account TEXT PRIMARY KEY, cookies TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dedup(key TEXT PRIMARY KEY);"
    "CREATE INDEX IF NOT EXISTS records_account ON records(account,kind)";

constexpr std::string_view kRecordMissing = "记录不存在";
constexpr std::string_view kCredentialsUnreadable = "无法读取本地登录凭据";
constexpr std::string_view kCredentialsMalformed = "本地登录凭据格式异常，请重新登录";

// The stored body text of one record: nullopt for no row, failure for a failed read.
Result<std::optional<std::string>> read_body(Db& db, std::string_view kind, std::string_view account,
                                             std::string_view id) {
  auto st = db.prepare("SELECT body FROM records WHERE kind=?1 AND account=?2 AND id=?3");
  if (!st) return st.failure();
  st->bind(1, kind).bind(2, account).bind(3, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

}  // namespace

// ---- open ----

namespace {
std::atomic<int> busy_timeout_ms{5000};

// This program writes no user_version; a newer one that changes the tables does.
constexpr std::int64_t kStoreVersion = 0;

// The columns of the core tables; any other column was added by a newer program.
struct CoreTable {
  const char* name;
  std::set<std::string> columns;
};
const std::vector<CoreTable>& core_tables() {
  static const std::vector<CoreTable> tables = {
      {"records", {"kind", "account", "id", "body"}},
      {"audit", {"id", "account", "action", "status", "detail", "time"}},
      {"credentials", {"account", "cookies"}},
      {"meta", {"key", "value"}},
      {"dedup", {"key"}},
  };
  return tables;
}

std::string damage_marker(const std::string& path) { return path + ".damaged"; }

constexpr std::string_view kKeptLine = "kept as: ";
constexpr std::string_view kStoreLine = "store: ";
constexpr std::string_view kWalLine = "wal: ";

// The marker names the files that belong together: the store and its -wal
// (the -wal may hold committed data the store file lacks). The first mark
// stands: it may already note where a set-aside moves the files.
void mark_damaged(const std::string& path, std::string_view sqlite_text) {
  std::error_code ec;
  if (std::filesystem::exists(damage_marker(path), ec)) return;
  std::ofstream out(damage_marker(path), std::ios::binary | std::ios::trunc);
  out << sqlite_text << '\n' << kStoreLine << path << '\n' << kWalLine << path << "-wal\n";
  if (!out) log_error("cannot mark the damaged store " + path);
}

// From the first damage a connection meets it changes nothing more: writing
// into a damaged b-tree can spread the damage, and the file is to be kept as
// it was found. Every commit turns into a rollback, writes are refused before
// they start, and neither a commit nor the close copies the -wal into the
// store file.
void keep_as_found(sqlite3* raw) {
  if (sqlite3_exec(raw, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK)
    log_error("cannot make the damaged store's connection read-only");
  sqlite3_commit_hook(raw, [](void*) { return 1; }, nullptr);
  // A checkpoint is no write to SQLite; nor are the settings that would undo these.
  sqlite3_set_authorizer(
      raw,
      [](void*, int action, const char* name, const char*, const char*, const char*) {
        if (action != SQLITE_PRAGMA || !name) return SQLITE_OK;
        for (const char* refused : {"wal_checkpoint", "query_only", "journal_mode", "wal_autocheckpoint", "locking_mode"})
          if (sqlite3_stricmp(name, refused) == 0) return SQLITE_DENY;
        return SQLITE_OK;
      },
      nullptr);
  sqlite3_wal_autocheckpoint(raw, 0);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Reads only: the version and the core tables' columns.
Status refuse_newer_store(Db& db) {
  auto version = db.prepare("PRAGMA user_version");
  if (!version) return version.failure();
  auto row = version->step();
  if (!row) return row.failure();
  if (*row && version->column_int(0) > kStoreVersion) return fail(std::string(kNewerStoreText));
  for (const auto& table : core_tables()) {
    auto st = db.prepare(std::string("SELECT name FROM pragma_table_info('") + table.name + "')");
    if (!st) return st.failure();
    for (;;) {
      auto col = st->step();
      if (!col) return col.failure();
      if (!*col) break;
      if (!table.columns.contains(st->column_text(0))) return fail(std::string(kNewerStoreText));
    }
  }
  return {};
}

// "file:" URI of a path, for opening with parameters.
std::string file_uri(const std::string& path, std::string_view params) {
  std::string uri = "file:";
  const std::string absolute = std::filesystem::absolute(path).string();
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : absolute) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += '?';
  uri += params;
  return uri;
}

enum class OpenHow { kNormal, kExclusive, kReadOnly, kImmutable };

// One connection opened `how`, checked for a newer program's store, then the
// schema batch. A failure names its cause in `fault` (none for a newer store).
Result<Db> open_connection(const std::string& path, OpenHow how, std::optional<StoreFault>* fault = nullptr) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= how == OpenHow::kReadOnly || how == OpenHow::kImmutable ? SQLITE_OPEN_READONLY
                                                                    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const std::string name = how == OpenHow::kImmutable ? file_uri(path, "immutable=1") : path;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (raw) sqlite3_extended_result_codes(raw, 1);
  auto kept = std::make_shared<std::atomic<bool>>(false);
  // Whoever marks the store (this connection, or another process's meeting
  // the damage), this connection writes nothing from then on. One stat a commit.
  auto marked = [marker = damage_marker(path)] {
    struct stat st {};
    return ::stat(marker.c_str(), &st) == 0;
  };
  db.use_user_failure_texts(UserFailureTexts{[path, raw, kept](std::string_view text) {
                                               if (raw && !kept->exchange(true)) keep_as_found(raw);
                                               mark_damaged(path, text);
                                             },
                                             std::move(marked)});
  auto failed = [&](Fail f) -> Result<Db> {
    if (fault && f.text != kNewerStoreText) *fault = db.last_fault();
    return f;
  };
  if (rc != SQLITE_OK) return failed(fail(db.failure_text()));
  sqlite3_busy_timeout(raw, busy_timeout_ms.load());
  // Without shared memory no -shm file is needed, which a full disk cannot hold.
  if (how == OpenHow::kExclusive) {
    if (auto st = db.exec("PRAGMA locking_mode=EXCLUSIVE"); !st) return failed(st.failure());
  }
  if (auto newer = refuse_newer_store(db); !newer) return failed(newer.failure());
  if (auto schema = db.exec(kSchema); !schema) return failed(schema.failure());
  return db;
}

bool is_write_fault(std::optional<StoreFault> fault) {
  return fault == StoreFault::kDiskFull || fault == StoreFault::kFileSizeLimit || fault == StoreFault::kReadOnly ||
         fault == StoreFault::kMissingFolder;
}

// A WAL file with frames holds data a reader that ignores it would miss.
bool wal_has_frames(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path + "-wal", ec);
  return !ec && size > 0;
}

}  // namespace

void set_store_busy_timeout_ms(int ms) { busy_timeout_ms.store(ms); }

Result<Db> open_store(const std::string& path) { return open_connection(path, OpenHow::kNormal); }

Result<OpenedStore> open_store_as_found(const std::string& path) {
  std::optional<StoreFault> fault;
  auto normal = open_connection(path, OpenHow::kNormal, &fault);
  if (normal) {
    const bool read_only = sqlite3_db_readonly(normal->raw(), "main") == 1;
    return OpenedStore{std::move(*normal), read_only ? StoreMode::kReadOnly : StoreMode::kWritable};
  }
  std::error_code ec;
  if (!is_write_fault(fault) || !std::filesystem::is_regular_file(path, ec)) return normal.failure();
  log_error("store " + path + " opened as it is: " + normal.error());

  if (auto exclusive = open_connection(path, OpenHow::kExclusive)) {
    const bool read_only = sqlite3_db_readonly(exclusive->raw(), "main") == 1;
    return OpenedStore{std::move(*exclusive), read_only ? StoreMode::kReadOnly : StoreMode::kNoSpace};
  }
  if (auto read_only = open_connection(path, OpenHow::kReadOnly)) return OpenedStore{std::move(*read_only), StoreMode::kReadOnly};
  // A folder where not even the -wal and -shm files can be made: after a
  // clean close everything is in the store file itself.
  if (!wal_has_frames(path)) {
    if (auto immutable = open_connection(path, OpenHow::kImmutable))
      return OpenedStore{std::move(*immutable), StoreMode::kReadOnly};
  }
  return normal.failure();
}

bool store_damage_marked(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(damage_marker(path), ec);
}

namespace {

// The kept name the marker holds: the "kept as" line a set-aside writes before it moves anything, or, from a
// set-aside of an earlier version cut short after rewriting the marker, its "store" line naming another file. A
// name outside the store's folder, or not of the set-aside's form, is no name of ours.
std::optional<std::string> kept_name_in_marker(const std::string& path) {
  namespace fs = std::filesystem;
  std::ifstream in(damage_marker(path), std::ios::binary);
  std::optional<std::string> kept, moved_store;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(kKeptLine)) kept = line.substr(kKeptLine.size());
    if (line.starts_with(kStoreLine)) moved_store = line.substr(kStoreLine.size());
  }
  if (!kept) kept = moved_store;
  if (!kept) return std::nullopt;
  const fs::path file(path), named(*kept);
  const std::string prefix = file.stem().string() + "-damaged-";
  if (named.parent_path() != file.parent_path() || !named.filename().string().starts_with(prefix))
    return std::nullopt;
  return kept;
}

std::string new_kept_name(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  // assistant.sqlite3 -> assistant-damaged-20261215-083000.sqlite3, with its -wal and -shm.
  const std::int64_t seconds = now_ms() / 1000 + 8 * 3600;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string stem = file.stem().string() + "-damaged-" + stamp;
  std::error_code ec;
  for (int n = 0;; ++n) {
    fs::path kept = file.parent_path() / (stem + (n ? "-" + std::to_string(n) : "") + file.extension().string());
    if (!fs::exists(kept, ec) && !fs::exists(kept.string() + "-wal", ec) && !fs::exists(kept.string() + ".damaged", ec))
      return kept.string();
  }
}

// A store moved aside by an earlier version whose cut left the marker without
// a name: a kept store (or -wal) with no marker of its own beside it. The
// newest of them, as their names sort.
std::optional<std::string> unmarked_kept_store(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const std::string prefix = file.stem().string() + "-damaged-";
  const std::string ext = file.extension().string();
  std::optional<std::string> newest;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with("-wal")) name.resize(name.size() - 4);
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    const std::string kept = (file.parent_path() / name).string();
    std::error_code marked_ec;
    if (fs::exists(kept + ".damaged", marked_ec)) continue;
    if (!newest || kept > *newest) newest = kept;
  }
  return newest;
}

bool sync_folder(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

enum class Written { kWhole, kCut, kFailed };

// Puts `text` under `target` whole or not at all: a cut leaves the old file
// (and perhaps a stray temporary one), never half a file. `cut` is asked
// after each change to the disk.
Written write_file_whole(const std::string& target, const std::string& text, const std::function<bool()>& cut) {
  const std::string tmp = target + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Written::kFailed;
  std::size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  bool ok = put == text.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Written::kFailed;
  }
  if (cut()) return Written::kCut;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Written::kFailed;
  sync_folder(target);
  return cut() ? Written::kCut : Written::kWhole;
}

std::string marker_text(const std::string& sqlite_text, const std::string& store, bool with_wal) {
  std::string text = sqlite_text + "\n" + std::string(kStoreLine) + store + "\n";
  if (with_wal) text += std::string(kWalLine) + store + "-wal\n";
  return text;
}

}  // namespace

Result<std::optional<std::string>> set_damaged_store_aside(const std::string& path) {
  return set_damaged_store_aside(path, nullptr);
}

// Every state a cut leaves on disk leads the next start to the same end: the
// name is noted in the marker (whole, and on disk) before anything moves;
// then the files move; then the kept marker is written beside them; the
// store's own marker goes last, so until then the next start repeats what is
// left under the noted name.
Result<std::optional<std::string>> set_damaged_store_aside(const std::string& path,
                                                           const std::function<bool(int)>& stop_after) {
  namespace fs = std::filesystem;
  int changes = 0;
  const std::function<bool()> cut = [&] { return stop_after && stop_after(++changes); };
  const Fail cut_short = fail("set-aside cut short");
  const std::string marker = damage_marker(path);
  auto cannot = [&](const std::string& what) -> Fail {
    log_error("cannot set the damaged store aside: " + what);
    return fail("本地数据文件已损坏，且无法另存（" + path + "）");
  };
  std::string sqlite_text;
  {
    std::ifstream in(marker, std::ios::binary);
    std::getline(in, sqlite_text);
  }
  std::error_code ec;
  const bool store_here = fs::exists(path, ec) || fs::exists(path + "-wal", ec);

  std::string kept;
  if (auto noted = kept_name_in_marker(path)) {
    kept = *noted;
  } else if (auto unmarked = store_here ? std::nullopt : unmarked_kept_store(path)) {
    kept = *unmarked;
  } else if (!store_here) {
    // Nothing is left to keep (the user took it away, say): only the mark goes.
    fs::remove(marker, ec);
    if (ec) return cannot(marker + ": " + ec.message());
    sync_folder(marker);
    return std::optional<std::string>();
  } else {
    kept = new_kept_name(path);
    const std::string noted = marker_text(sqlite_text, path, true) + std::string(kKeptLine) + kept + "\n";
    switch (write_file_whole(marker, noted, cut)) {
      case Written::kWhole:
        break;
      case Written::kCut:
        return cut_short;
      case Written::kFailed:
        return cannot(marker + ": " + std::strerror(errno));
    }
  }

  // An empty -wal holds nothing: it is what opening the store made.
  if (fs::is_regular_file(path + "-wal", ec) && fs::file_size(path + "-wal", ec) == 0 && !ec) {
    fs::remove(path + "-wal", ec);
    if (cut()) return cut_short;
  }
  // Never over a store or -wal of the same name, and then nothing moves. A
  // -shm holds nothing of the data (SQLite rebuilds it from the -wal): a
  // stale one there is replaced.
  for (const char* suffix : {"", "-wal"}) {
    if (fs::exists(path + suffix, ec) && fs::exists(kept + suffix, ec))
      return cannot(kept + suffix + " is there already");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, kept + suffix, ec);
    if (ec) return cannot(from + ": " + ec.message());
    sync_folder(path);
    if (cut()) return cut_short;
  }
  // The kept marker names the files that belong together; then the mark clears.
  switch (write_file_whole(kept + ".damaged", marker_text(sqlite_text, kept, fs::exists(kept + "-wal", ec)), cut)) {
    case Written::kWhole:
      break;
    case Written::kCut:
      return cut_short;
    case Written::kFailed:
      return cannot(kept + ".damaged: " + std::strerror(errno));
  }
  fs::remove(marker, ec);
  if (ec) return cannot(marker + ": " + ec.message());
  sync_folder(marker);
  // Left by an earlier cut, if any.
  fs::remove(marker + ".tmp", ec);
  fs::remove(kept + ".damaged.tmp", ec);
  return std::optional<std::string>(kept);
}

// ---- records ----

Result<std::optional<json>> find_record(Db& db, std::string_view kind, std::string_view account,
                                        std::string_view id) {
  auto body = read_body(db, kind, account, id);
  if (!body) return body.failure();
  if (!*body) return std::optional<json>();
  auto parsed = jsonutil::parse(**body);
  if (!parsed) return parsed.failure();
  return std::optional<json>(std::move(*parsed));
}

Result<json> get_record(Db& db, std::string_view kind, std::string_view account, std::string_view id) {
  auto body = read_body(db, kind, account, id);
  if (!body || !*body) return fail(std::string(kRecordMissing));
  return jsonutil::parse(**body);
}

namespace {
constexpr std::string_view kPutRecordSql =
    "INSERT INTO records VALUES(?1,?2,?3,?4) ON CONFLICT(kind,account,id) DO UPDATE SET body=excluded.body";
}  // namespace

Status put_record(Db& db, std::string_view kind, std::string_view account, std::string_view id,
                  const json& body) {
  auto writer = RecordWriter::open(db);
  if (!writer) return writer.failure();
  return writer->put(kind, account, id, body);
}

Result<RecordWriter> RecordWriter::open(Db& db) {
  auto st = db.prepare(kPutRecordSql);
  if (!st) return st.failure();
  return RecordWriter(std::move(*st));
}

Status RecordWriter::put(std::string_view kind, std::string_view account, std::string_view id, const json& body) {
  return put_text(kind, account, id, jsonutil::canonical(body));
}

Status RecordWriter::put_text(std::string_view kind, std::string_view account, std::string_view id,
                              std::string_view body) {
  st_.reset();
  return st_.bind(1, kind).bind(2, account).bind(3, id).bind(4, body).run();
}

Result<std::vector<std::string>> list_record_texts(Db& db, std::string_view kind) {
  auto st = db.prepare("SELECT body FROM records WHERE kind=?1 ORDER BY rowid");
  if (!st) return st.failure();
  st->bind(1, kind);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

Result<std::vector<json>> list_records(Db& db, std::string_view kind) {
  auto texts = list_record_texts(db, kind);
  if (!texts) return texts.failure();
  std::vector<json> out;
  out.reserve(texts->size());
  for (const auto& text : *texts) {
    auto parsed = jsonutil::parse(text);
    if (!parsed) return parsed.failure();
    out.push_back(std::move(*parsed));
  }
  return out;
}

Status delete_record(Db& db, std::string_view kind, std::string_view account, std::string_view id) {
  auto st = db.prepare("DELETE FROM records WHERE kind=?1 AND account=?2 AND id=?3");
  if (!st) return st.failure();
  return st->bind(1, kind).bind(2, account).bind(3, id).run();
}

Status append_audit(Db& db, std::string_view account, std::string_view action, std::string_view status,
                    std::string_view detail) {
  auto st = db.prepare("INSERT INTO audit(account,action,status,detail,time) VALUES(?1,?2,?3,?4,?5)");
  if (!st) return st.failure();
  return st->bind(1, account).bind(2, action).bind(3, status).bind(4, detail).bind(5, now_ms()).run();
}

Result<std::vector<json>> read_audit_rows(Db& db) {
  auto st = db.prepare("SELECT id,account,action,status,detail,time FROM audit ORDER BY id DESC LIMIT 100");
  if (!st) return st.failure();
  std::vector<json> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    out.push_back(json{{"id", st->column_int(0)},
                       {"accountId", st->column_text(1)},
                       {"action", st->column_text(2)},
                       {"status", st->column_text(3)},
                       {"detail", st->column_text(4)},
                       {"time", st->column_int(5)}});
  }
  return out;
}

// ---- credentials ----

Result<std::optional<AccountCookies>> load_credentials(Db& db, std::string_view account) {
  const std::string unreadable(kCredentialsUnreadable);
  const std::string malformed(kCredentialsMalformed);
  auto st = db.prepare("SELECT cookies FROM credentials WHERE account=?1");
  if (!st) return fail(unreadable);
  st->bind(1, account);
  auto row = st->step();
  if (!row) return fail(unreadable);
  if (!*row) return std::optional<AccountCookies>();
  std::string text = st->column_text(0);

  if (crypto::DataProtection::is_protected_form(text)) {
    auto plain = crypto::DataProtection::user_default().unprotect(text);
    if (!plain) return plain.failure();
    text = std::move(*plain);
  }

  // Plain rows and unprotected texts alike must be one object.
  auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || text[first] != '{') return fail(malformed);
  auto parsed = jsonutil::parse(text);
  if (!parsed || !parsed->is_object()) return fail(malformed);
  AccountCookies cookies;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it->is_string()) return fail(malformed);
    cookies[it.key()] = it->get<std::string>();
  }
  return std::optional<AccountCookies>(std::move(cookies));
}

Status store_credentials(Db& db, std::string_view account, const AccountCookies& cookies) {
  json object = json::object();
  for (const auto& [name, value] : cookies) object[name] = value;
  auto protected_text = crypto::DataProtection::user_default().protect(jsonutil::canonical(object));
  if (!protected_text) return protected_text.failure();
  auto st = db.prepare(
      "INSERT INTO credentials(account,cookies) VALUES(?1,?2) ON CONFLICT(account) DO UPDATE SET "
      "cookies=excluded.cookies");
  if (!st) return st.failure();
  return st->bind(1, account).bind(2, *protected_text).run();
}

Status remove_account_data(Db& db, std::string_view account) {
  // One transaction: a crash between the deletions must leave the shop whole or gone.
  auto tx = Transaction::begin(db);
  if (!tx) return tx.failure();
  {
    auto st = db.prepare("DELETE FROM credentials WHERE account=?1");
    if (!st || !st->bind(1, account).run()) return tx->abort("无法移除本地登录凭据");
  }
  {
    auto st = db.prepare("DELETE FROM records WHERE account=?1");
    if (!st) return tx->abort(st.error());
    auto r = st->bind(1, account).run();
    if (!r) return tx->abort(r.error());
  }
  {
    auto st = db.prepare("DELETE FROM audit WHERE account=?1");
    if (!st) return tx->abort(st.error());
    auto r = st->bind(1, account).run();
    if (!r) return tx->abort(r.error());
  }
  return tx->commit();
}

}  // namespace tandrel
