// Device save, the field rules of a device, and the all-or-nothing import of
// spreadsheet rows.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/raw_json.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "rental/rental.hpp"

namespace tandrel::rental {

namespace {

// Turns page payloads and spreadsheet rows into device records of one shop. Both paths gather the
// members as pointers in a DeviceInput and pass them to device_fields, which checks and trims them
// into owned DeviceFields and then JSON. A single save also compares versions, serial numbers and
// active schedules before it writes the record and an audit entry. An import first checks all its
// rows, then either reports on them as a preview or, on commit, writes them only when no row has
// an error. Neither path opens a transaction itself.
constexpr std::size_t kDeviceIdLimit = 100;
// Groups and tags are limited in code points, while ids, names, serials and the photo are limited
// in bytes.
constexpr std::size_t kGroupChars = 30;
constexpr std::size_t kMaxTags = 12;
constexpr std::size_t kTagChars = 20;
// Covers the whole data URL, prefix included: 23 characters of prefix leave 39977 for base64, or
// just under 30000 bytes of image.
constexpr std::size_t kPhotoLimit = 40000;
constexpr std::string_view kPhotoPrefix = "data:image/jpeg;base64,";
constexpr std::size_t kMaxImportRows = 5000;

bool is_device_status(std::string_view s) { return s == "ready" || s == "maintenance" || s == "retired"; }

// The payload's member when sent, else the stored device's; a stored JSON null
// reads as never set (older demo data holds null groups).
const json* sent_or_stored(const json& payload, const json* stored, std::string_view key, bool stored_null_is_unset) {
  // A sent null counts as sent: it is returned here and then refused by the field check, rather
  // than falling back to the stored value. The result points into payload or stored, so both must
  // outlive its use.
  if (const json* v = member(payload, key)) return v;
  if (!stored) return nullptr;
  const json* v = member(*stored, key);
  if (v && v->is_null() && stored_null_is_unset) return nullptr;
  return v;
}

// Finished rentals do not block a device; only a schedule with an active status that lists the id
// does.
bool device_in_active_schedule(const std::vector<json>& rentals, std::string_view shop_id, std::string_view id) {
  for (const auto& r : rentals) {
    if (json_str(r, "accountId") == shop_id && rental_is_active(r) && schedule_holds_device(r, id)) return true;
  }
  return false;
}

// Skips the device being saved, so that an edit which keeps its serial does not collide with
// itself. ASCII case is ignored: "cam-01" clashes with "CAM-01".
bool find_duplicate_serial(const std::vector<json>& devices, std::string_view shop_id, std::string_view id,
                           std::string_view serial) {
  for (const auto& d : devices) {
    if (json_str(d, "accountId") != shop_id || json_str(d, "id") == id) continue;
    if (text::ascii_iequals(json_str(d, "serialNumber"), serial)) return true;
  }
  return false;
}

// Whether an item id names a readable item of the shop. An import often links
// many rows to the same few items: each is read once.
class ItemCheck {
 public:
  // Keeps references only, so the Db and the shop id string must outlive this object.
  ItemCheck(Db& db, const std::string& shop_id) : db_(db), shop_id_(shop_id) {}
  bool known(const std::string& item_id) {
    auto it = seen_.find(item_id);
    // A failed read of any kind is remembered as unknown, so the id is not tried again during the
    // same import.
    if (it == seen_.end()) it = seen_.emplace(item_id, static_cast<bool>(get_record(db_, "items", shop_id_, item_id))).first;
    return it->second;
  }

 private:
  Db& db_;
  const std::string& shop_id_;
  std::unordered_map<std::string, bool> seen_;
};

// Lets a missing or non-string member read as empty text. The reference points into the JSON value
// or to the static empty string, so it needs no copy but lasts no longer than that value.
const std::string& text_of(const json* v) {
  static const std::string kEmpty;
  return v && v->is_string() ? v->get_ref<const std::string&>() : kEmpty;
}

// The members a device is made of, each the sent value or nullptr when absent.
struct DeviceInput {
  const json* name = nullptr;
  const json* serial = nullptr;
  const json* status = nullptr;
  const json* item_id = nullptr;
  const json* group = nullptr;
  const json* tags = nullptr;
  const json* photo = nullptr;
  const json* note = nullptr;
};

// The checked values, owned and no longer tied to the payload. to_json may be called only on an
// expiring object, because it moves the members out.
struct DeviceFields {
  std::string name, serial, status, item_id, group;
  json tags;
  std::string photo, note;

  json to_json() && {
    return json{{"name", std::move(name)},   {"serialNumber", std::move(serial)}, {"status", std::move(status)},
                {"itemId", std::move(item_id)}, {"group", std::move(group)},       {"tags", std::move(tags)},
                {"photoData", std::move(photo)}, {"note", std::move(note)}};
  }
};

// The trimmed text, refused when empty or longer than `limit` bytes.
Result<std::string> required_text(const json* v, std::string_view key, std::size_t limit) {
  std::string trimmed = text::trim(text_of(v));
  // The size is taken after trimming, so surrounding blanks do not count towards the limit.
  if (trimmed.empty() || trimmed.size() > limit)
    return fail(std::string(key) + " 不能为空且不能超过 " + std::to_string(limit) + " 字节");
  return trimmed;
}

// An absent group becomes empty text, but a value of the wrong type is refused rather than read as
// empty.
Result<std::string> device_group(const json* v) {
  if (!v) return std::string();
  if (!v->is_string()) return fail("设备分组格式无效");
  std::string group = text::trim(v->get_ref<const std::string&>());
  if (text::code_points(group) > kGroupChars) return fail("分组名称不能超过 30 字");
  return group;
}

// Returns the tags trimmed, in the order sent, without blanks or repeats: ["Pro", " pro ", ""]
// gives ["Pro"].
Result<json> device_tags(const json* v) {
  json kept = json::array();
  if (!v) return kept;
  if (!v->is_array()) return fail("标签格式无效");
  // Counted before blanks and repeats are dropped, so 13 entries are refused even if fewer would
  // be kept.
  if (v->size() > kMaxTags) return fail("每台设备最多 12 个标签");
  std::unordered_set<std::string> folded;
  for (const auto& tag : *v) {
    if (!tag.is_string()) return fail("标签格式无效");
    std::string t = text::trim(tag.get_ref<const std::string&>());
    if (text::code_points(t) > kTagChars) return fail("每个标签最多 20 字");
    if (t.empty()) continue;
    // Only the lookup uses the lowercase form; the first spelling sent is the one kept. Folding
    // covers ASCII letters alone.
    if (!folded.insert(text::ascii_lower(t)).second) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

// Returns the data URL unchanged once its decoded bytes have passed. Only the start and end
// markers of a JPEG are compared; the picture itself is not decoded.
Result<std::string> device_photo(const json* v) {
  if (!v) return std::string();
  if (!v->is_string()) return fail("设备图片格式无效");
  const std::string& photo = v->get_ref<const std::string&>();
  // Empty text means no photo, which is how a form clears a stored one; it has to pass before the
  // prefix is tested.
  if (photo.empty()) return photo;
  if (photo.size() > kPhotoLimit) return fail("设备缩略图过大，请重新选择图片");
  if (!std::string_view(photo).starts_with(kPhotoPrefix)) return fail("设备图片需为 JPEG 缩略图");
  auto bytes = crypto::base64_decode(std::string_view(photo).substr(kPhotoPrefix.size()));
  if (!bytes) return fail("设备图片编码无效");
  const std::string& b = *bytes;
  auto byte = [&b](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // The size test comes first so that the index size - 2 cannot wrap around on very short data.
  // The shortest data that passes is four bytes, FF D8 FF D9.
  if (b.size() < 3 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(2) != 0xFF || byte(b.size() - 2) != 0xFF ||
      byte(b.size() - 1) != 0xD9)
    return fail("设备图片内容无效");
  return photo;
}

// Checks the fields in a fixed order and stops at the first failure, so a caller gets one message
// even when several fields are wrong. Each value moves into the result only after its own check.
Result<DeviceFields> device_fields(ItemCheck& items, const DeviceInput& in) {
  DeviceFields d;
  auto name = required_text(in.name, "name", 180);
  if (!name) return fail("设备名称不能为空且不能超过 180 字节");
  d.name = std::move(*name);
  auto serial = required_text(in.serial, "serialNumber", 120);
  if (!serial) return fail("设备编号不能为空且不能超过 120 字节");
  d.serial = std::move(*serial);
  auto status = required_text(in.status, "status", 30);
  if (!status) return status.failure();
  if (!is_device_status(*status)) return fail("设备状态无效");
  d.status = std::move(*status);
  // An item id of the wrong type reads as empty here and so means no linked item.
  d.item_id = text::trim(text_of(in.item_id));
  if (!d.item_id.empty() && !items.known(d.item_id)) return fail("关联商品 ID 不在此店铺，请先同步商品或留空");
  auto group = device_group(in.group);
  if (!group) return group.failure();
  d.group = std::move(*group);
  auto tags = device_tags(in.tags);
  if (!tags) return tags.failure();
  d.tags = std::move(*tags);
  auto photo = device_photo(in.photo);
  if (!photo) return photo.failure();
  d.photo = std::move(*photo);
  auto note = rental_note(in.note);
  if (!note) return note.failure();
  d.note = std::move(*note);
  return d;
}

// Group, tags and photo fall back to the stored device when not sent, so a form that leaves them
// out does not erase them. The other members must come with each save: a missing name is refused,
// and a missing note becomes empty.
Result<json> validate_device(ItemCheck& items, const json& payload, const json* stored) {
  DeviceInput in;
  in.name = member(payload, "name");
  in.serial = member(payload, "serialNumber");
  in.status = member(payload, "status");
  in.item_id = member(payload, "itemId");
  in.group = sent_or_stored(payload, stored, "group", true);
  in.tags = sent_or_stored(payload, stored, "tags", true);
  // Unlike group and tags, a stored null photo is passed on and refused as a wrong type.
  in.photo = sent_or_stored(payload, stored, "photoData", false);
  in.note = member(payload, "note");
  auto fields = device_fields(items, in);
  if (!fields) return fields.failure();
  return std::move(*fields).to_json();
}

// Rows may come as a table: `columns` names the members of each row array, so
// the thousands of rows of an import cross the bridge at half their size.
constexpr std::size_t kMaxImportColumns = 16;

// Names must be distinct and non-empty, since each one is later looked up to find a single
// position. Unknown names are accepted here, and their columns are not read.
Result<std::vector<std::string>> column_names(const json& columns) {
  if (!columns.is_array() || columns.empty() || columns.size() > kMaxImportColumns) return fail("请选择设备表格");
  std::vector<std::string> names;
  for (const auto& c : columns) {
    if (!c.is_string() || c.get_ref<const std::string&>().empty()) return fail("请选择设备表格");
    if (std::find(names.begin(), names.end(), c.get_ref<const std::string&>()) != names.end())
      return fail("请选择设备表格");
    names.push_back(c.get<std::string>());
  }
  return names;
}

// The members of one import row, read in place. A row array holds its members
// at the positions `columns` gives; a shorter one lacks the rest, elements past
// the columns are not read, and an element of any other kind is left as it is,
// to fail its row's checks as it would among row objects.
class ImportRow {
 public:
  // The order must match kNames in the constructor, as the enum value indexes names_ and index_;
  // kKeys is the count and stays last.
  enum Key { kRowNumber, kName, kSerial, kStatus, kItemId, kGroup, kTags, kPhoto, kNote, kId, kKeys };

  // Looks each column up once, so reading a cell later is a plain index. With no names the rows
  // are taken as objects.
  explicit ImportRow(const std::vector<std::string>& names) : table_(!names.empty()) {
    static constexpr std::string_view kNames[kKeys] = {"rowNumber", "name",      "serialNumber", "status", "itemId",
                                                       "group",     "tags",      "photoData",    "note",   "id"};
    for (std::size_t k = 0; k < kKeys; ++k) {
      auto it = std::find(names.begin(), names.end(), kNames[k]);
      index_[k] = it == names.end() ? kAbsent : static_cast<std::size_t>(it - names.begin());
      names_[k] = kNames[k];
    }
  }

  const json* get(const json& row, Key key) const {
    // An object row is still read by member name when columns were sent; anything that is neither
    // object nor array yields nullptr.
    if (!table_ || !row.is_array()) return member(row, names_[key]);
    const std::size_t i = index_[key];
    // With columns name and serialNumber and the row ["A"], the serial has index 1 but the row has
    // size 1, so it reads as absent.
    return i < row.size() ? &row[i] : nullptr;
  }

  DeviceInput input(const json& row) const {
    DeviceInput in;
    in.name = get(row, kName);
    in.serial = get(row, kSerial);
    in.status = get(row, kStatus);
    in.item_id = get(row, kItemId);
    in.group = get(row, kGroup);
    in.tags = get(row, kTags);
    in.photo = get(row, kPhoto);
    in.note = get(row, kNote);
    return in;
  }

 private:
  // The largest size_t, so the bounds test in get also rejects columns that were not sent.
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  bool table_;
  std::size_t index_[kKeys];
  std::string_view names_[kKeys];
};

// rowNumber when it is a worksheet data row number, else the index plus 2.
std::int64_t row_number(const json* n, std::size_t index) {
  if (n && n->is_number_integer()) {
    // Capping before the cast keeps a huge unsigned number from turning negative. The cap lies far
    // above 5001, so the range test then rejects it.
    auto v = n->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), 1u << 30))
                                     : n->get<std::int64_t>();
    // Row 1 holds the headings, so 5000 data rows take the numbers 2 to 5001.
    if (v >= 2 && v <= 5001) return v;
  }
  return static_cast<std::int64_t>(index) + 2;
}

}  // namespace

Result<json> validate_rental_device(Db& db, const std::string& shop_id, const json& payload, const json* stored) {
  ItemCheck items(db, shop_id);
  return validate_device(items, payload, stored);
}

// Creates a device when id is empty or absent, otherwise edits the stored one. The checks run
// before the first write, so a refused payload changes nothing.
ActionResult save_rental_device(Db& db, const std::string& shop_id, const json& payload) {
  const bool editing = !json_str(payload, "id").empty();
  std::string id;
  std::optional<json> stored;
  if (editing) {
    auto given = required_str(payload, "id", kDeviceIdLimit);
    if (!given) return given.failure();
    id = std::move(*given);
    auto record = find_record(db, "rentalDevices", shop_id, id);
    if (!record) return record.failure();
    // A form over a device deleted since says so; an id never stored is unknown.
    if (!*record) {
      // A sent version above 0 shows that the form was opened on a stored record, and this reports
      // the deletion. Without one the id is simply unknown.
      if (auto st = check_not_deleted(nullptr, payload); !st) return st.failure();
      return fail("记录不存在");
    }
    stored = std::move(**record);
  } else {
    id = crypto::uuid_v4();
  }
  const json* stored_ptr = stored ? &*stored : nullptr;
  // Yields the number to store: 1 for a new device, 4 when the form and the stored record both
  // hold 3.
  auto version = check_rental_version(stored_ptr, payload);
  if (!version) return version.failure();
  auto serial = required_str(payload, "serialNumber", 120);
  if (!serial) return serial.failure();
  auto status = required_str(payload, "status", 30);
  if (!status) return status.failure();
  if (!is_device_status(*status)) return fail("设备状态无效");

  auto devices = list_shop_records(db, "rentalDevices", shop_id);
  if (!devices) return devices.failure();
  if (find_duplicate_serial(*devices, shop_id, id, *serial)) return fail("此店铺已有相同设备编号");
  // Only a ready device may stay in an active schedule, so the rentals are read just for the other
  // two statuses.
  if (*status != "ready") {
    auto rentals = list_shop_records(db, "rentals", shop_id);
    if (!rentals) return rentals.failure();
    if (device_in_active_schedule(*rentals, shop_id, id)) return fail("设备仍有关联排期，请先取消预约或确认回库");
  }
  std::string item_id = text::trim(json_str(payload, "itemId"));
  if (!item_id.empty()) {
    // Passes on the read's own failure, where device_fields would replace it with its general
    // message about the link.
    if (auto item = get_record(db, "items", shop_id, item_id); !item) return item.failure();
  }

  auto device = validate_rental_device(db, shop_id, payload, stored_ptr);
  if (!device) return device.failure();
  (*device)["id"] = id;
  (*device)["accountId"] = shop_id;
  (*device)["version"] = *version;
  (*device)["updatedAt"] = now_ms();
  if (auto st = put_record(db, "rentalDevices", shop_id, id, *device); !st) return st.failure();
  // A failed audit entry fails the save although put_record has already run, so keeping the two
  // together depends on the caller's transaction.
  if (auto st = append_audit(db, shop_id, "保存租赁设备", "success", "设备 " + *serial); !st) return st.failure();
  return device;
}

// Runs the same checks for preview and commit, so a commit repeats them against the shop as it is
// now and does not rely on an earlier preview.
ActionResult import_rental_devices(Db& db, const std::string& shop_id, const json& payload, bool commit) {
  const json* sent = member(payload, "rows");
  if (!sent || !sent->is_array()) return fail("请选择设备表格");
  if (sent->empty() || sent->size() > kMaxImportRows) return fail("每次导入 1–5000 台设备");
  std::vector<std::string> names;
  if (const json* columns = member(payload, "columns")) {
    auto read = column_names(*columns);
    if (!read) return read.failure();
    names = std::move(*read);
  }
  const ImportRow rows(names);

  auto devices = list_shop_records(db, "rentalDevices", shop_id);
  if (!devices) return devices.failure();
  // Lowercase serials of the shop, collected once so that each row costs one lookup instead of a
  // scan over the devices.
  std::unordered_set<std::string> shop_serials;
  for (const auto& d : *devices) {
    if (json_str(d, "accountId") == shop_id) shop_serials.insert(text::ascii_lower(json_str(d, "serialNumber")));
  }
  std::vector<std::string> serials;
  serials.reserve(sent->size());
  std::unordered_map<std::string, int> request_serials;
  // Counting in a pass of its own lets the first of two equal serials be flagged too, not just the
  // second. Blank serials are left out, because device_fields reports them as missing.
  for (const auto& row : *sent) {
    serials.push_back(text::ascii_lower(text::trim(text_of(rows.get(row, ImportRow::kSerial)))));
    if (!serials.back().empty()) ++request_serials[serials.back()];
  }

  ItemCheck items(db, shop_id);
  // The preview's reply is written as text as it is checked: thousands of
  // small objects are not built only to be written out.
  std::string preview = R"({"invalid":)";
  std::string listed = R"(,"rows":[)";
  std::vector<json> kept;
  std::int64_t invalid = 0;
  for (std::size_t i = 0; i < sent->size(); ++i) {
    const json& row = (*sent)[i];
    const std::string& serial = serials[i];
    // Holds views, not copies, so each message must stay alive until it is written out below.
    std::vector<std::string_view> errors;
    if (shop_serials.count(serial)) errors.push_back("店铺已有此编号，不会覆盖已有设备");
    if (auto it = request_serials.find(serial); it != request_serials.end() && it->second > 1)
      errors.push_back("表格内设备编号重复");
    if (!text_of(rows.get(row, ImportRow::kId)).empty() || !text_of(rows.get(row, ImportRow::kPhoto)).empty())
      errors.push_back("批量导入仅支持新增资料；图片请关联商品或在设备中设置");
    auto device = device_fields(items, rows.input(row));
    // Adds at most one field error per row, after the errors about serials, id and photo.
    if (!device) {
      errors.push_back(device.error());
    } else if (commit) {
      json record = std::move(*device).to_json();
      record["id"] = crypto::uuid_v4();
      record["accountId"] = shop_id;
      record["version"] = 1;
      record["updatedAt"] = now_ms();
      // A row whose only fault is a repeated serial also lands here; the test of invalid after the
      // loop stops before anything in kept is written.
      kept.push_back(std::move(record));
    }
    if (!errors.empty()) ++invalid;
    if (commit) continue;
    if (i > 0) listed.push_back(',');
    listed += R"({"errors":[)";
    for (std::size_t k = 0; k < errors.size(); ++k) {
      if (k > 0) listed.push_back(',');
      raw_json::append_string(listed, errors[k]);
    }
    listed += R"(],"rowNumber":)";
    listed += std::to_string(row_number(rows.get(row, ImportRow::kRowNumber), i));
    listed.push_back('}');
  }

  if (!commit) {
    const auto total = static_cast<std::int64_t>(sent->size());
    preview += std::to_string(invalid);
    preview += listed;
    // The count of invalid rows comes first in the reply but is known only now, hence two buffers.
    // Three rows with one bad give invalid 1, the rows, total 3 and valid 2.
    preview += R"(],"total":)" + std::to_string(total) + R"(,"valid":)" + std::to_string(total - invalid) + "}";
    return raw_json::wrap(std::move(preview));
  }
  if (invalid > 0) return fail("仍有 " + std::to_string(invalid) + " 行未通过校验，未导入任何设备；请重新预览");
  for (const auto& device : kept) {
    if (auto st = put_record(db, "rentalDevices", shop_id, json_str(device, "id"), device); !st) return st.failure();
  }
  const std::string count = std::to_string(kept.size());
  if (auto st = append_audit(db, shop_id, "Excel 导入设备", "success", "新增 " + count + " 台设备"); !st)
    return st.failure();
  return json{{"imported", kept.size()}};
}

}  // namespace tandrel::rental
