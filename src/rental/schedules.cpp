// The rental actions' routing, the rental mode switch and the schedule save.
#include <unordered_set>
#include <vector>

#include "platform/json.hpp"
#include "rental/rental.hpp"

namespace tandrel::rental {

namespace {

constexpr std::size_t kOrderIdLimit = 160;
// The refusal text in save_rental spells out 1–50 itself, so a change here needs the same change
// there.
constexpr std::size_t kMaxDevices = 50;
// save_rental pairs these keys by index with the fields of Dates, so both must keep the order
// ship, start, end, back.
constexpr std::string_view kDateKeys[] = {"shipOutDate", "rentalStartDate", "rentalEndDate", "returnToWarehouseDate"};

// The settings record uses the shop id as both account and record id. A failed lookup, a missing
// member or a non-boolean value all count as off.
bool rental_mode_on(Db& db, const std::string& shop_id) {
  auto settings = get_record(db, "rentalSettings", shop_id, shop_id);
  if (!settings) return false;
  const json* enabled = member(*settings, "enabled");
  return enabled && enabled->is_boolean() && enabled->get<bool>();
}

ActionResult save_settings(Db& db, const std::string& shop_id, const json& payload) {
  const json* enabled = member(payload, "enabled");
  if (!enabled || !enabled->is_boolean()) return fail("请选择是否开启租赁模式");
  const bool on = enabled->get<bool>();
  // A failure here is a failed read. A successful read can still hold no record, and check_base
  // then gets nullptr.
  auto stored = find_record(db, "rentalSettings", shop_id, shop_id);
  if (!stored) return stored.failure();
  if (auto st = check_base(*stored ? &**stored : nullptr, payload); !st) return st.failure();
  json record = {{"id", shop_id}, {"accountId", shop_id}, {"enabled", on}};
  if (auto st = put_record(db, "rentalSettings", shop_id, shop_id, record); !st) return st.failure();
  // A failed audit entry fails the whole save, and the caller's rollback then drops the setting
  // written just above.
  if (auto st = append_audit(db, shop_id, "租赁模式", "success", on ? "已开启" : "已关闭，设备和排期保留"); !st)
    return st.failure();
  return record;
}

// Which statuses a save may write after the stored one.
bool transition_allowed(const json* stored, std::string_view next) {
  std::string_view from = stored ? json_str(*stored, "status") : std::string_view();
  auto in = [next](std::initializer_list<std::string_view> set) {
    for (auto s : set)
      if (s == next) return true;
    return false;
  };
  // With nothing stored, a schedule may start in any running status but not in a finished one, so
  // "cancelled" is refused for a new schedule.
  if (from.empty()) return in({"pending", "reserved", "paid", "shipped", "in_use", "returning"});
  // Before shipping, a schedule may also step back, for example from "paid" to "pending".
  if (from == "pending" || from == "reserved" || from == "paid")
    return in({"pending", "reserved", "paid", "shipped", "in_use", "returning", "returned", "completed", "cancelled"});
  // Once shipped, it can neither return to a status before shipping nor be cancelled. The three
  // running statuses may still change in either direction.
  if (from == "shipped" || from == "in_use" || from == "returning")
    return in({"shipped", "in_use", "returning", "returned", "completed"});
  if (from == "returned") return in({"returned", "completed"});
  // "completed", "cancelled" and unknown statuses accept nothing, not even themselves, so such a
  // record cannot be saved again.
  return false;
}

// The result points into `records`, so that vector must outlive it and stay unchanged.
const json* find_account_record(const std::vector<json>& records, std::string_view shop_id, std::string_view id) {
  for (const auto& r : records) {
    if (json_str(r, "accountId") == shop_id && json_str(r, "id") == id) return &r;
  }
  return nullptr;
}

// Makes a missing member and an explicit null look alike, so records_differ_in_keys sees no
// difference between them.
json value_or_null(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v ? *v : json(nullptr);
}

bool records_differ_in_keys(const json& a, const json& b, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (!jsonutil::same(value_or_null(a, key), value_or_null(b, key))) return true;
  }
  return false;
}

// Removes the prefix as often as it repeats: "live-live-7" becomes "7".
std::string strip_live_prefixes(std::string_view id) {
  while (id.starts_with("live-")) id.remove_prefix(5);
  return std::string(id);
}

// A chosen device: the id the schedule names it by, and its record.
struct Booked {
  std::string id;
  json record;
};

// The texts come from parse_rental_date as "YYYY-MM-DD" with four-digit years, so comparing them
// as strings gives calendar order.
struct Dates {
  std::string ship, start, end, back;
};

// Steps for a schedule that does not end now: the order, the seller and the
// devices' own state and bookings.
Status check_booking(Db& db, const std::string& shop_id, const std::string& order_id, const json& order,
                     const Dates& dates, bool away, const std::vector<json>& rentals,
                     const std::vector<Booked>& devices) {
  // Finished saves do not come through here, so the schedule of a closed order can still be ended.
  if (json_str(order, "status") == "交易关闭") return fail("已关闭的Pellow订单不能安排或延长租赁，请处理现有租赁记录");
  // The seller is compared just for shops with the "live-" prefix: shop "live-7" takes orders of
  // seller "7". An order without a seller id passes.
  if (shop_id.starts_with("live-")) {
    const std::string& seller = json_str(order, "sellerId");
    if (!seller.empty() && seller != strip_live_prefixes(shop_id)) return fail("只能为当前店铺的卖家订单安排租赁");
  }
  auto today = today_utc8(db);
  if (!today) return today.failure();

  // The shop's other active schedules, taken from the one listing of this
  // save (nothing else writes inside the transaction).
  std::vector<const json*> others;
  // The order's own stored schedule is left out, otherwise saving it again would conflict with
  // itself.
  for (const auto& r : rentals) {
    if (json_str(r, "accountId") == shop_id && json_str(r, "id") != order_id && rental_is_active(r))
      others.push_back(&r);
  }
  for (const auto& [device_id, device] : devices) {
    const std::string& serial = json_str(device, "serialNumber");
    if (json_str(device, "status") != "ready") return fail("设备 " + serial + " 处于维修或停用状态");
    for (const json* r : others) {
      if (!schedule_holds_device(*r, device_id)) continue;
      const std::string& r_ship = json_str(*r, "shipOutDate");
      const std::string& r_back = json_str(*r, "returnToWarehouseDate");
      const bool r_away = rental_is_away(*r);
      // Both end days count as occupied. A booking from 05-10 to 05-15 conflicts with one shipping
      // on 05-15, but not with one shipping on 05-16.
      const bool overlap = dates.ship <= r_back && r_ship <= dates.back;
      // A device still out after its return day blocks new bookings whatever their dates. Due back
      // on 05-10, it is overdue from 05-11, not on the day itself.
      const bool overdue = r_away && r_back < *today;
      // The last condition refuses two schedules that both have the device out now, even when
      // their dates do not meet.
      if (overlap || overdue || (away && r_away)) {
        return fail("设备 " + serial + " 与订单 " + json_str(*r, "orderId") + " 冲突（" + r_ship + " 至 " + r_back +
                    (overdue ? "，逾期未回库" : "") + "）");
      }
    }
  }
  return {};
}

// The shop's schedules this save can meet: the stored one of the order, and
// the active ones holding any of the chosen devices, in list order. Rental
// records are kept under their shop's account, so the store can pick them by
// key, and a shop with thousands of schedules costs few parses; the save's
// own checks still judge every one in full. Nothing else writes inside the
// transaction, so one listing serves the whole save.
Result<std::vector<json>> relevant_rentals(Db& db, const std::string& shop_id, const std::string& order_id,
                                           const json* device_ids) {
  // Members that are not text are skipped here because save_rental refuses them later. With an
  // empty list, the query can still find the order's own schedule.
  json ids = json::array();
  if (device_ids && device_ids->is_array()) {
    for (const auto& id : *device_ids)
      if (id.is_string()) ids.push_back(id);
  }
  // The status list must cover every status rental_is_active accepts, or a conflicting booking
  // would never reach check_booking. The d.type test keeps a number 7 in deviceIds from matching
  // the id "7".
  auto st = db.prepare(
      "SELECT body FROM records WHERE kind='rentals' AND account=?1 AND json_extract(body,'$.accountId')=?1 AND "
      "(json_extract(body,'$.id')=?2 OR "
      "(json_extract(body,'$.status') IN ('pending','reserved','paid','shipped','in_use','returning') AND "
      "json_type(body,'$.deviceIds')='array' AND EXISTS(SELECT 1 FROM json_each(body,'$.deviceIds') d "
      "WHERE d.type='text' AND d.value IN (SELECT value FROM json_each(?3))))) ORDER BY rowid");
  if (!st) return st.failure();
  // The ids travel as one JSON text that json_each unpacks, so the statement stays the same for
  // any number of devices.
  st->bind(1, shop_id).bind(2, order_id).bind(3, ids.dump());
  return read_bodies(*st);
}

}  // namespace

// Checks run from the order and version through status, devices and dates to the rules against the
// stored record; nothing is written until all pass. The schedule takes the order's id as its own,
// so an order has at most one.
ActionResult save_rental(Db& db, const std::string& shop_id, const json& payload) {
  auto order_id = required_str(payload, "orderId", kOrderIdLimit);
  if (!order_id) return order_id.failure();
  auto order = get_record(db, "orders", shop_id, *order_id);
  if (!order) return fail("请先查询或同步该店铺的Pellow订单");
  auto rentals = relevant_rentals(db, shop_id, *order_id, member(payload, "deviceIds"));
  if (!rentals) return rentals.failure();
  // Points into *rentals and is read until the record is built, so the list must not change before
  // then.
  const json* stored = find_account_record(*rentals, shop_id, *order_id);

  if (auto st = check_not_deleted(stored, payload); !st) return st.failure();
  auto version = check_rental_version(stored, payload);
  if (!version) return version.failure();
  auto status = required_str(payload, "status", 30);
  if (!status) return status.failure();
  if (!transition_allowed(stored, *status)) return fail("租赁状态不能这样变更；已结束的记录保留为历史");

  const json* ids = member(payload, "deviceIds");
  if (!ids || !ids->is_array()) return fail("请选择设备");
  if (ids->empty() || ids->size() > kMaxDevices) return fail("请选择 1–50 台设备");
  std::vector<Booked> devices;
  devices.reserve(ids->size());
  std::unordered_set<std::string> seen;
  for (const auto& id : *ids) {
    if (!id.is_string()) return fail("设备编号无效");
    const auto& text = id.get_ref<const std::string&>();
    if (!seen.insert(text).second) return fail("不能重复选择同一台设备");
    // The lookup is bound to this shop's account, so the id of another shop's device is not
    // accepted.
    auto device = get_record(db, "rentalDevices", shop_id, text);
    if (!device) return device.failure();
    devices.push_back(Booked{text, std::move(*device)});
  }

  Dates dates;
  std::string* slots[] = {&dates.ship, &dates.start, &dates.end, &dates.back};
  for (std::size_t i = 0; i < 4; ++i) {
    auto d = parse_rental_date(payload, kDateKeys[i]);
    if (!d) return d.failure();
    *slots[i] = std::move(*d);
  }
  // Equal neighbours are allowed, so all four dates may fall on one day.
  if (!(dates.ship <= dates.start && dates.start <= dates.end && dates.end <= dates.back))
    return fail("日期顺序应为：发出 ≤ 起租 ≤ 止租 ≤ 回库");

  const bool finished = rental_is_finished_status(*status);
  if (stored) {
    // Judged by the stored record, not the new status, so the save that marks a schedule as
    // shipped may still change its devices and dates.
    const bool stored_away = rental_is_away(*stored);
    if ((finished || stored_away) && !jsonutil::same(value_or_null(*stored, "deviceIds"), *ids))
      return fail("发出后或结束时不能更换设备，请保留原设备");
    if (stored_away &&
        (json_str(*stored, "shipOutDate") != dates.ship || json_str(*stored, "rentalStartDate") != dates.start))
      return fail("发出后只能调整止租和回库日期");
    // Compares the payload's raw members rather than the trimmed dates, so a date with spaces
    // around it passes parsing but can count as changed here.
    if (finished && records_differ_in_keys(*stored, payload, {kDateKeys[0], kDateKeys[1], kDateKeys[2], kDateKeys[3]}))
      return fail("结束租赁时请保留排期日期，改期请单独保存");
  }
  auto note = rental_note(payload);
  if (!note) return note.failure();

  const std::int64_t now = now_ms();
  // Built from scratch: a stored member not listed here or set below is not carried over.
  json record = {{"id", *order_id},
                 {"orderId", *order_id},
                 {"accountId", shop_id},
                 {"deviceIds", *ids},
                 {"shipOutDate", dates.ship},
                 {"rentalStartDate", dates.start},
                 {"rentalEndDate", dates.end},
                 {"returnToWarehouseDate", dates.back},
                 {"status", *status},
                 {"note", *note},
                 {"version", *version},
                 {"updatedAt", now}};
  if (finished) {
    // An earlier closing time is kept. With closedAt 1000 stored, completing at 5000 leaves
    // closedAt at 1000 and sets completedAt to 5000.
    const json* closed = stored ? member(*stored, "closedAt") : nullptr;
    record["closedAt"] = closed ? *closed : json(now);
    if (*status == "completed") record["completedAt"] = now;
  } else {
    // Passes the new record's away state, so a save that sends devices out is checked against
    // other schedules that have them out.
    if (auto ok = check_booking(db, shop_id, *order_id, *order, dates, rental_is_away(record), *rentals, devices); !ok)
      return ok.failure();
  }
  if (auto st = put_record(db, "rentals", shop_id, *order_id, record); !st) return st.failure();
  if (auto st = append_audit(db, shop_id, "保存租赁排期", "success", "订单 " + *order_id + " · " + *status); !st)
    return st.failure();
  return record;
}

ActionResult handle_rental_action(std::string_view action, const json& payload, const std::string& shop_id, Db& db) {
  // Must come before the mode check, since a shop with rental mode off could otherwise never turn
  // it on.
  if (action == "rental_settings_save") return save_settings(db, shop_id, payload);
  if (!rental_mode_on(db, shop_id)) return fail("请先在账号管理中开启此店铺的租赁模式");
  if (action == "rental_save") return save_rental(db, shop_id, payload);
  if (action == "rental_device_save") return save_rental_device(db, shop_id, payload);
  // Preview and import share one function, and the last argument decides whether it commits.
  if (action == "rental_devices_import_preview") return import_rental_devices(db, shop_id, payload, false);
  if (action == "rental_devices_import") return import_rental_devices(db, shop_id, payload, true);
  return fail("未知租赁操作");
}

}  // namespace tandrel::rental
