#include "release_store.hpp"

#include "platform/url.hpp"
#include "platform/version.hpp"
#include "platform/text.hpp"

namespace tandrel::backend {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS releases(id INTEGER PRIMARY KEY CHECK(id=1),version TEXT NOT NULL,notes TEXT NOT NULL,"
    "platforms TEXT NOT NULL,published_at INTEGER NOT NULL)";

bool platform_key(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

Result<Release> checked_release(std::string version, std::string notes,
                                const std::map<std::string, std::string>& platforms, std::int64_t now) {
  if (!updates::parse_version(version)) return fail("the version must be three numbers joined by dots");
  if (!text::valid_utf8(notes) || text::code_points(notes) > 8000) return fail("the notes must be UTF-8 of at most 8000 characters");
  if (platforms.empty()) return fail("name at least one platform as KEY=https-address");
  Release r{std::move(version), std::move(notes), {}, now};
  for (const auto& [key, url] : platforms) {
    if (!platform_key(key)) return fail("a platform key is 1 to 32 of a-z 0-9 -: " + key);
    auto link = url::normalised_https_link(url);
    if (!link) return fail("the download address of " + key + " must be an https address");
    r.platforms[key] = *link;
  }
  return r;
}

Result<std::unique_ptr<ReleaseStore>> ReleaseStore::open(Database& db) {
  if (auto s = db.with([](Db& d) { return d.exec(kSchema); }); !s) return s.failure();
  return std::unique_ptr<ReleaseStore>(new ReleaseStore(db));
}

Result<std::optional<Release>> ReleaseStore::latest() {
  return db_.with([](Db& db) -> Result<std::optional<Release>> {
    auto st = db.prepare("SELECT version,notes,platforms,published_at FROM releases WHERE id=1");
    if (!st) return st.failure();
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return std::optional<Release>{};
    Release r;
    r.version = st->column_text(0);
    r.notes = st->column_text(1);
    json platforms = json::parse(st->column_text(2), nullptr, false);
    if (platforms.is_object()) {
      for (auto it = platforms.begin(); it != platforms.end(); ++it)
        if (it->is_string()) r.platforms[it.key()] = it->get<std::string>();
    }
    r.published_at = st->column_int(3);
    return std::optional<Release>(std::move(r));
  });
}

Status ReleaseStore::publish(const Release& release) {
  json platforms = json::object();
  for (const auto& [key, url] : release.platforms) platforms[key] = url;
  return db_.with([&](Db& db) -> Status {
    auto st = db.prepare(
        "INSERT INTO releases VALUES(1,?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET version=excluded.version,"
        "notes=excluded.notes,platforms=excluded.platforms,published_at=excluded.published_at");
    if (!st) return st.failure();
    return st->bind(1, release.version).bind(2, release.notes).bind(3, platforms.dump()).bind(4, release.published_at).run();
  });
}

}  // namespace tandrel::backend
