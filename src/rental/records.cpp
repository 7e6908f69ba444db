// Rules every rental save shares: versions, calendar dates, notes, status sets
// and "today" in UTC+8.
#include <cstdio>
#include <limits>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "rental/rental.hpp"

namespace tandrel::rental {

namespace {

// Supplies the checks and reads that rental saves build on. Payload members are found through
// member, which tolerates non-objects, and are then turned into a version, date or note, or into a
// failure with a message for the user. Statuses fall into active, away and finished groups. The
// database helpers work out a UTC+8 date and load JSON bodies through read_bodies; nothing here
// writes.
constexpr std::size_t kNoteLimit = 3000;

// A stored or sent version: a JSON integer within int64, anything else 0.
std::int64_t version_of(const json* value) {
  if (!value) return 0;
  // is_number_integer is also true for unsigned values, so those are set aside for the range check
  // below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return 0;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table directly.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

// Expects only ASCII digits and few enough to fit an int; parse_rental_date checks the shape
// before calling it.
int digits(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The process clock may be shifted (tests pin a day with it); SQLite's 'now'
// must move with it, so the shift goes into the date query as a modifier.
std::string clock_shift_modifier() {
  std::int64_t ms = clock_offset_ms();
  char buf[64];
  // Sign and whole seconds come from the division, the fraction from the absolute value: -1500 ms
  // gives "-1.500 seconds". For -500 ms the division yields 0 and a plus sign, which the next step
  // turns into "-0.500 seconds".
  std::snprintf(buf, sizeof buf, "%+lld.%03lld seconds", static_cast<long long>(ms / 1000),
                static_cast<long long>((ms < 0 ? -ms : ms) % 1000));
  // A shift between -1 s and 0 s must keep its sign.
  if (ms < 0 && ms > -1000) buf[0] = '-';
  return buf;
}

std::string_view status_of(const json& record) { return json_str(record, "status"); }

bool is_active_status(std::string_view s) {
  return s == "pending" || s == "reserved" || s == "paid" || s == "shipped" || s == "in_use" || s == "returning";
}
// Each away status is also an active one; pending, reserved and paid are active but not away.
bool is_away_status(std::string_view s) { return s == "shipped" || s == "in_use" || s == "returning"; }

}  // namespace

// The pointer refers into object and is valid only while that stays unchanged. A member holding
// null is returned, not treated as absent.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Status check_not_deleted(const json* stored, const json& payload) {
  if (!stored && version_of(member(payload, "version")) > 0) return fail(std::string(kDeletedRecord));
  return {};
}

// Optimistic locking: the payload must carry the version it was loaded with. A new record counts
// as 0, so a payload without a version passes and gets 1. With 5 stored and 4 sent, the save is
// refused as stale.
Result<std::int64_t> check_rental_version(const json* stored, const json& payload) {
  const std::string kConflict(kStaleRecord);
  std::int64_t current = stored ? version_of(member(*stored, "version")) : 0;
  std::int64_t sent = version_of(member(payload, "version"));
  if (current != sent) return fail(kConflict);
  std::int64_t next;
  // At the largest int64 there is no next version, so the save is refused rather than overflowing.
  if (__builtin_add_overflow(current, std::int64_t{1}, &next)) return fail(kConflict);
  return next;
}

Result<std::string> parse_rental_date(const json& payload, std::string_view key) {
  auto text = required_str(payload, key, 10);
  if (!text) return text;
  const std::string& d = *text;
  bool shaped = d.size() == 10;
  for (std::size_t i = 0; shaped && i < d.size(); ++i) {
    shaped = (i == 4 || i == 7) ? d[i] == '-' : (d[i] >= '0' && d[i] <= '9');
  }
  if (!shaped) return fail("日期请使用 YYYY-MM-DD 格式");
  int year = digits(std::string_view(d).substr(0, 4));
  int month = digits(std::string_view(d).substr(5, 2));
  int day = digits(std::string_view(d).substr(8, 2));
  // The month is tested before days_in_month is called, which keeps its table index in range.
  // 2024-02-29 passes and 2023-02-29 does not.
  if (year < 2000 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return fail("日期无效，年份需在 2000–9999 之间");
  return text;
}

Result<std::string> rental_note(const json& payload) {
  auto it = payload.is_object() ? payload.find("note") : payload.end();
  return rental_note(it == payload.end() ? nullptr : &*it);
}

// A missing or non-string note reads as empty instead of failing. The limit counts bytes after
// trimming, so 1000 three-byte characters just fit.
Result<std::string> rental_note(const json* note) {
  static const std::string kEmpty;
  std::string text = text::trim(note && note->is_string() ? note->get_ref<const std::string&>() : kEmpty);
  if (text.size() > kNoteLimit) return fail("备注不能超过 3000 字节");
  return text;
}

bool rental_is_active(const json& record) { return is_active_status(status_of(record)); }
bool rental_is_away(const json& record) { return is_away_status(status_of(record)); }
bool rental_is_finished_status(std::string_view s) { return s == "returned" || s == "completed" || s == "cancelled"; }

// A missing or malformed deviceIds holds no device, and entries that are not strings are skipped.
bool schedule_holds_device(const json& schedule, std::string_view device_id) {
  const json* ids = member(schedule, "deviceIds");
  if (!ids || !ids->is_array()) return false;
  for (const auto& e : *ids) {
    if (e.is_string() && e.get_ref<const std::string&>() == device_id) return true;
  }
  return false;
}

Result<std::string> utc8_date_at_offset(Db& db, std::int32_t days) {
  // SQLite applies the modifiers from left to right to the UTC time: clock shift, eight hours,
  // then the days. Cutting to a date comes last, so 17:00 UTC already counts as the next day.
  auto st = db.prepare("SELECT date('now',?1,'+8 hours',?2)");
  if (!st) return st.failure();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+d days", days);
  st->bind(1, clock_shift_modifier());
  st->bind(2, std::string_view(buf));
  auto row = st->step();
  if (!row) return row.failure();
  // date() gives NULL for a modifier it cannot read, so that is reported instead of returning an
  // empty date.
  if (!*row || st->column_is_null(0)) return fail("无法读取今天的日期");
  return st->column_text(0);
}

Result<std::string> today_utc8(Db& db) { return utc8_date_at_offset(db, 0); }

Result<std::vector<json>> list_shop_records(Db& db, std::string_view kind, std::string_view shop_id) {
  // Ordering by rowid gives callers a stable sequence.
  auto st = db.prepare("SELECT body FROM records WHERE kind=?1 AND account=?2 ORDER BY rowid");
  if (!st) return st.failure();
  st->bind(1, kind).bind(2, shop_id);
  return read_bodies(*st);
}

// Expects a statement already bound, with the JSON body in column 0. One body that does not parse
// fails the whole read, so callers do not get a partial list.
Result<std::vector<json>> read_bodies(Stmt& st) {
  std::vector<json> out;
  for (;;) {
    auto row = st.step();
    if (!row) return row.failure();
    if (!*row) break;
    auto body = jsonutil::parse(st.column_text(0));
    if (!body) return body.failure();
    out.push_back(std::move(*body));
  }
  return out;
}

}  // namespace tandrel::rental
