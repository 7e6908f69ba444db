/*
 * Checks an operator's banner list and keeps the accepted one as JSON text in a single table row.
 * The check rebuilds each banner from known members in a normal form, and the save relies on that
 * form to tell a changed banner from an unchanged one. `open` creates the table, so it comes
 * before any read or save. A save compares the caller's version with the stored one, then numbers
 * the banners and writes the row in the same transaction. Before the first save there is no row,
 * which reads as version 0.
 */
#include "banner_store.hpp"

#include <set>

#include "input_rules.hpp"
#include "platform/url.hpp"
#include "platform/crypto.hpp"

namespace tandrel::backend {

namespace {

// `CHECK(id=1)` keeps the table to one row, so a save either inserts that row or updates it.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS home_banner(id INTEGER PRIMARY KEY CHECK(id=1),banners TEXT NOT NULL,"
    "interval_seconds INTEGER NOT NULL,version INTEGER NOT NULL,updated_at INTEGER NOT NULL,updated_by TEXT NOT NULL)";

constexpr std::size_t kMaxBanners = 10;
// Counts the whole data address, prefix included; in Base64 that is about 750,000 bytes of
// picture.
constexpr std::size_t kMaxImageChars = 1'000'000;
const std::set<std::string> kTones = {"cream", "mint", "sky", "rose", "amber"};
const std::set<std::string> kKeys = {"id",   "title",      "subtitle", "tone",    "buttonText", "href",
                                     "page", "imageData",  "enabled",  "startsAt", "endsAt",    "version"};

// Invalid UTF-8 is replaced while writing; the library's default handler would throw instead.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool banner_id(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 80) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
      return false;
  return true;
}

// "data:image/(png|jpeg|gif|webp);base64," and strict Base64 after it.
bool image_data(std::string_view s) {
  if (s.size() > kMaxImageChars) return false;
  for (std::string_view type : {"png", "jpeg", "gif", "webp"}) {
    const std::string prefix = "data:image/" + std::string(type) + ";base64,";
    if (!s.starts_with(prefix)) continue;
    // The prefix has matched, so this type alone decides; an empty picture is refused like a
    // broken one.
    auto bytes = crypto::base64_decode(s.substr(prefix.size()));
    return bytes && !bytes->empty();
  }
  return false;
}

// Builds a new object and does not copy the input. A client may send back the "version" it read,
// but it is dropped here, since `replace` assigns it.
std::optional<json> checked_banner(const json& b) {
  if (!b.is_object()) return std::nullopt;
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!kKeys.count(it.key())) return std::nullopt;
  if (!banner_id(member(b, "id"))) return std::nullopt;
  json out = {{"id", b["id"]}};
  auto title = bounded_text(member(b, "title"), 40);
  if (!title) return std::nullopt;
  out["title"] = *title;
  // True means acceptable, not present: null and empty text both pass and leave the member out, so
  // the two compare as the same banner later.
  auto optional_text = [&](const char* key, std::size_t max) {
    const json v = member(b, key);
    if (v.is_null()) return true;
    auto t = bounded_text(v, max, 0);
    if (!t) return false;
    if (!t->empty()) out[key] = *t;
    return true;
  };
  if (!optional_text("subtitle", 80) || !optional_text("buttonText", 12) || !optional_text("page", 20))
    return std::nullopt;
  const json tone = member(b, "tone");
  if (!tone.is_null()) {
    if (!tone.is_string() || !kTones.count(tone.get<std::string>())) return std::nullopt;
    out["tone"] = tone;
  }
  const json href = member(b, "href");
  if (!href.is_null()) {
    if (!href.is_string() || href.get<std::string>().size() > 2048) return std::nullopt;
    // The normalised link is what gets stored, so the saved text can differ from the text sent.
    auto link = url::normalised_https_link(href.get<std::string>());
    if (!link) return std::nullopt;
    out["href"] = *link;
  }
  const json image = member(b, "imageData");
  if (!image.is_null()) {
    if (!image.is_string() || !image_data(image.get<std::string>())) return std::nullopt;
    out["imageData"] = image;
  }
  const json enabled = member(b, "enabled");
  if (!enabled.is_null() && !enabled.is_boolean()) return std::nullopt;
  // Written even when absent, so leaving it out and sending true give equal banners.
  out["enabled"] = enabled.is_boolean() ? enabled.get<bool>() : true;
  std::optional<std::int64_t> starts, ends;
  for (const char* key : {"startsAt", "endsAt"}) {
    const json v = member(b, key);
    if (v.is_null()) continue;
    auto n = whole_number(v);
    if (!n) return std::nullopt;
    out[key] = *n;
    (std::string_view(key) == "startsAt" ? starts : ends) = n;
  }
  // Either time may stand alone; with both, the start must come first, so 1000 and 1000 is
  // refused.
  if (starts && ends && *starts >= *ends) return std::nullopt;
  return out;
}

}  // namespace

std::optional<json> checked_banners(const json& banners) {
  if (!banners.is_array() || banners.size() > kMaxBanners) return std::nullopt;
  json out = json::array();
  std::set<std::string> ids;
  for (const auto& b : banners) {
    auto checked = checked_banner(b);
    // One bad banner or repeated id refuses the whole list. Unique ids let `replace` match old and
    // new banners by id.
    if (!checked || !ids.insert((*checked)["id"].get<std::string>()).second) return std::nullopt;
    out.push_back(std::move(*checked));
  }
  return out;
}

Result<std::unique_ptr<BannerStore>> BannerStore::open(Database& db) {
  if (auto s = db.with([](Db& d) { return d.exec(kSchema); }); !s) return s.failure();
  return std::unique_ptr<BannerStore>(new BannerStore(db));
}

namespace {

Result<BannerConfig> read_config(Db& db) {
  auto st = db.prepare("SELECT banners,interval_seconds,version,updated_at FROM home_banner WHERE id=1");
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  BannerConfig c;
  // No row is not a failure: the defaults stand, with version 0, which a first save must expect.
  if (!*row) return c;
  // Parsing does not throw here; unreadable text gives a discarded value, which the next line
  // turns into an empty list.
  c.banners = json::parse(st->column_text(0), nullptr, false);
  if (!c.banners.is_array()) c.banners = json::array();
  c.interval_seconds = st->column_int(1);
  c.version = st->column_int(2);
  c.updated_at = st->column_int(3);
  return c;
}

}  // namespace

Result<BannerConfig> BannerStore::read() {
  return db_.with([](Db& db) { return read_config(db); });
}

Result<std::int64_t> BannerStore::version() {
  return db_.with([](Db& db) -> Result<std::int64_t> {
    auto st = db.prepare("SELECT version FROM home_banner WHERE id=1");
    if (!st) return st.failure();
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return std::int64_t{0};
    return st->column_int(0);
  });
}

Result<std::optional<BannerConfig>> BannerStore::replace(json banners, std::int64_t interval_seconds,
                                                         std::int64_t expected, const std::string& user_id,
                                                         std::int64_t now) {
  return db_.with([&](Db& db) -> Result<std::optional<BannerConfig>> {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    auto old = read_config(db);
    if (!old) return tx->abort(old.error());
    // An empty optional means a version conflict, which callers can tell from a database failure.
    // With 5 stored, a save expecting 4 ends here and writes nothing.
    if (old->version != expected) return std::optional<BannerConfig>{};
    for (auto& b : banners) {
      json before;
      for (const auto& o : old->banners)
        if (o.is_object() && o.contains("id") && o["id"] == b["id"]) before = o;
      // An id not in the stored list starts at 1, even if it was used before and removed in
      // between.
      std::int64_t version = 1;
      if (before.is_object()) {
        version = before.value("version", 0);
        json same = before;
        // The checked banner carries no version yet, so the stored one must lose its own or the
        // two would never be equal. A stored banner at 3 stays 3 when equal and becomes 4 when any
        // other member differs.
        same.erase("version");
        if (same != b) ++version;
      }
      b["version"] = version;
    }
    auto st = db.prepare(
        "INSERT INTO home_banner VALUES(1,?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE SET banners=excluded.banners,"
        "interval_seconds=excluded.interval_seconds,version=excluded.version,updated_at=excluded.updated_at,"
        "updated_by=excluded.updated_by");
    if (!st) return tx->abort(st.error());
    st->bind(1, dump(banners)).bind(2, interval_seconds).bind(3, expected + 1).bind(4, now).bind(5, user_id);
    if (auto r = st->run(); !r) return tx->abort(r.error());
    if (auto c = tx->commit(); !c) return c.failure();
    return std::optional<BannerConfig>(BannerConfig{std::move(banners), interval_seconds, expected + 1, now});
  });
}

}  // namespace tandrel::backend
