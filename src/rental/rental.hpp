// The rental book of a shop: rental mode, devices, schedules tied to
// marketplace orders, and the spreadsheet import of devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"
#include "core/store.hpp"

namespace tandrel::rental {

// Runs one rental action inside the caller's open "BEGIN IMMEDIATE"
// transaction, after the caller found the shop; the caller commits on a value
// and rolls back on a text.
ActionResult handle_rental_action(std::string_view action, const json& payload, const std::string& shop_id, Db& db);

// ---- rules shared by every rental save ----

// The version to store: the stored one plus one when the payload sent the
// stored one back, else "记录已被其他窗口修改，请刷新后重试".
Result<std::int64_t> check_rental_version(const json* stored, const json& payload);
// A form over a named record sent the version it read: that record no longer
// stored was deleted since ("记录已被其他窗口删除").
Status check_not_deleted(const json* stored, const json& payload);
// The trimmed "YYYY-MM-DD" text of a real day from 2000 to 9999.
Result<std::string> parse_rental_date(const json& payload, std::string_view key);
// The trimmed note of at most 3000 bytes: the payload's "note", or the value itself.
Result<std::string> rental_note(const json& payload);
Result<std::string> rental_note(const json* note);
bool rental_is_active(const json& record);
bool rental_is_away(const json& record);
bool rental_is_finished_status(std::string_view status);
// The schedule's deviceIds is a list holding the device id as a JSON text.
bool schedule_holds_device(const json& schedule, std::string_view device_id);
// Today in UTC+8 from the store's date function, moved with the process clock.
Result<std::string> today_utc8(Db& db);
// The day `days` away from today in UTC+8 ("SELECT date(...)" per call).
Result<std::string> utc8_date_at_offset(Db& db, std::int32_t days);

// The normalised device fields of a device payload or an import row, checked
// against the stored device (nullptr for a new one).
Result<json> validate_rental_device(Db& db, const std::string& shop_id, const json& payload, const json* stored);

// rental_devices_import_preview (commit false) and rental_devices_import (commit true).
// `rows` are row objects, or row arrays when `columns` names their members.
ActionResult import_rental_devices(Db& db, const std::string& shop_id, const json& payload, bool commit);
ActionResult save_rental_device(Db& db, const std::string& shop_id, const json& payload);
ActionResult save_rental(Db& db, const std::string& shop_id, const json& payload);

// The records of one kind kept under the shop's account, in list order.
// Rental records always live under their shop's account, so the other
// shops' thousands of devices and schedules are never read.
Result<std::vector<json>> list_shop_records(Db& db, std::string_view kind, std::string_view shop_id);
// The bodies a bound "SELECT body ..." statement answers, parsed, in order.
Result<std::vector<json>> read_bodies(Stmt& st);

// The member `key` of an object, or nullptr.
const json* member(const json& object, std::string_view key);

}  // namespace tandrel::rental
