/*
 * Fills a workspace with demo rental data: a fixed dataset first, then four generated shops with
 * items, devices, orders and rental schedules dated around today. seed_demo is the full path and
 * always ends in upgrade_demo_workspace, which generates the shops and then completes devices that
 * lack a group or tags. Each step leaves a mark in the meta table, written in the same transaction
 * as its records, so a step is either done and marked or not done at all. The generated values
 * follow from the shop index, device number and slot number; only the times and dates depend on
 * the day of the run.
 */
#include "rental/demo.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/action.hpp"
#include "core/raw_json.hpp"
#include "platform/json.hpp"
#include "rental/rental.hpp"

namespace tandrel::rental {

namespace {

// 64-bit on purpose: an offset of -65 days is about -5.6 billion ms, too large for a 32-bit int.
constexpr std::int64_t kDayMs = 86'400'000;
// Must cover every offset slot_for can give, since write_shop indexes the day list unchecked.
// Those run from -65 (slot 0, n % 12 = 0) to 49 (slot 2, n % 20 = 17).
constexpr int kWindowDays = 100;
constexpr int kDevicesPerShop = 300;
// fill_device_details recognises generated devices by this prefix, so ids already stored depend on
// it staying the same.
constexpr std::string_view kDeviceIdPrefix = "demo-scale-device-";

// models has six entries because write_shop makes one item per model and picks a device's model
// with n % 6. kind becomes part of the account id and, in capitals, of the serial numbers.
struct ShopTemplate {
  std::string_view kind;
  std::string_view name;
  std::array<std::string_view, 6> models;
  std::string_view category;
  std::string_view art;
  std::string_view color;
};

constexpr std::array<ShopTemplate, 4> kShops = {{
    {"camera", "光影相机租赁", {"富士 X100VI", "索尼 A7M4", "佳能 R6 II", "尼康 Z6 III", "索尼 FX3", "佳能 R5"}, "相机",
     "camera", "yellow"},
    {"outdoor", "山野户外装备",
     {"大疆 Air 3S", "大疆 Mini 4 Pro", "GoPro HERO 13", "Insta360 X4", "大疆 Action 5", "大疆 Pocket 3"}, "运动影像",
     "camera", "mint"},
    {"studio", "声场影音工作室",
     {"索尼 24-70 GM II", "佳能 RF 70-200", "神牛 AD300Pro", "爱图仕 300d", "罗德 Wireless PRO", "索尼 FE 85mm"},
     "摄影配件", "headphones", "lavender"},
    {"life", "慢享生活租物",
     {"极米 H6 投影仪", "坚果 N1 Ultra", "索尼 PS5", "Switch OLED", "马歇尔音箱", "露营电源 1000W"}, "生活设备",
     "speaker", "peach"},
}};

// write_shop picks from these tables with n % 8, n % 4 and n % 3; a table made shorter without its
// divisor would be read past its end.
constexpr std::array<std::string_view, 8> kBuyerNames = {"小岛", "橘子", "山野", "星河", "拾光", "北岸", "木木", "青禾"};
constexpr std::array<std::string_view, 4> kBuyerSuffixes = {"同学", "旅人", "影像", "日记"};
constexpr std::array<std::string_view, 3> kDeviceNotes = {"含原装电池、充电器与收纳包", "出库前核对配件与外观",
                                                          "支持同城自提，回库需检查清洁"};
constexpr std::array<std::string_view, 4> kScheduleNotes = {
    "已核对配件清单，回库检查镜头与电池", "含备用电池；买家预计下午收货", "同城自提，请记录交接时设备状态",
    "客户外出拍摄，续租请提前确认档期"};

// Day offsets from today: leaving the warehouse, last rental day, and return to the warehouse.
struct Slot {
  std::string_view status;
  int ship, end, back;
};

// The schedule of slot s of device n (offsets in days from today).
Slot slot_for(int n, int s) {
  // A device's three slots never overlap. Slot 0 is back by day -47 at the latest, slot 1 lies
  // between -28 and 18, and a reserved slot 2 starts at day 25 or later. For n = 25, q = 5, d = 5
  // and r = 1: returned -64 to -57, returned -14 to -6, reserved 30 to 37.
  const int q = n % 20, d = n % 10, r = n % 12;
  if (s == 0) return {"returned", r - 65, r - 60, r - 58};
  const bool ready = q != 18 && q != 19;
  // q 18 and 19 are the devices write_shop marks as maintenance and retired, so they get past
  // rentals only. Both places must use the same numbers.
  if (!ready) return s == 1 ? Slot{"returned", -28, -24, -22} : Slot{"returned", -18, -14, -12};
  // With d = 4 the first slot is still returning although it was due back on day -3, so slot 2 is
  // an older rental instead of a coming one.
  if (s == 2) return d == 4 ? Slot{"returned", -30, -25, -23} : Slot{"reserved", q + 25, q + 30, q + 32};
  static constexpr std::array<Slot, 10> kFirst = {{{"reserved", 1, 6, 8},
                                                   {"shipped", -1, 5, 7},
                                                   {"in_use", -4, 3, 5},
                                                   {"returning", -8, -2, 0},
                                                   {"returning", -13, -5, -3},
                                                   {"returned", -14, -8, -6},
                                                   {"cancelled", -10, -5, -3},
                                                   {"reserved", 5, 11, 13},
                                                   {"reserved", 0, 4, 6},
                                                   {"reserved", 10, 16, 18}}};
  return kFirst[d];
}

// padded(42, 4) gives "0042". A number wider than the width is written in full, not cut.
std::string padded(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// EXISTS yields a row either way, so a missing mark is a plain false and a failure means the query
// itself failed. The stored value is not looked at.
Result<bool> has_mark(Db& db, std::string_view key) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM meta WHERE key=?1)");
  if (!st) return st.failure();
  st->bind(1, key);
  auto row = st->step();
  if (!row) return row.failure();
  return *row && st->column_int(0) != 0;
}

// A plain insert that does not replace a mark, so the has_mark check comes first, here or in the
// caller.
Status set_mark(Db& db, std::string_view key, std::string_view value) {
  auto st = db.prepare("INSERT INTO meta VALUES(?1,?2)");
  if (!st) return st.failure();
  st->bind(1, key);
  st->bind(2, value);
  return st->run();
}

// The 201 dates of the window, from offset -100 to +100.
Result<std::vector<std::string>> demo_day_range(Db& db) {
  std::vector<std::string> days;
  days.reserve(2 * kWindowDays + 1);
  // The order matters: offset k lands at index k + 100, so today is index 100.
  for (int k = -kWindowDays; k <= kWindowDays; ++k) {
    auto d = utc8_date_at_offset(db, k);
    if (!d) return d.failure();
    days.push_back(std::move(*d));
  }
  return days;
}

// The canonical text of one generated record, built without a json value: the
// generated shops write thousands of records, and the seed runs on the start
// path. Members come out in key order, escaped as the store's dump writes them.
class RecordText {
 public:
  // The value is escaped into a new string at once and may be a temporary. The key is kept as a
  // view, so it must outlive done(); callers pass literals.
  RecordText& text(std::string_view key, std::string_view value) {
    std::string v;
    raw_json::append_string(v, value);
    members_.emplace_back(key, std::move(v));
    return *this;
  }
  RecordText& number(std::string_view key, std::int64_t value) {
    members_.emplace_back(key, std::to_string(value));
    return *this;
  }
  RecordText& texts(std::string_view key, std::initializer_list<std::string_view> values) {
    std::string v = "[";
    for (std::string_view value : values) {
      if (v.size() > 1) v.push_back(',');
      raw_json::append_string(v, value);
    }
    v.push_back(']');
    members_.emplace_back(key, std::move(v));
    return *this;
  }
  std::string done() {
    // Sorting here lets callers add members in any order: id, then amountFen, comes out as
    // amountFen, then id. A key added twice would be written twice.
    std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (const auto& [key, value] : members_) {
      if (out.size() > 1) out.push_back(',');
      raw_json::append_string(out, key);
      out.push_back(':');
      out += value;
    }
    out.push_back('}');
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, std::string>> members_;
};

// A generated device's tags: every serial ending in 1 is a popular one.
constexpr std::array<std::string_view, 2> kPopularTags = {"含配件", "热门"};
constexpr std::array<std::string_view, 2> kStandardTags = {"含配件", "标准套装"};

// Used by write_shop and by device_tags, so new devices and completed older ones get the same
// tags. An empty serial counts as standard, which also keeps back() off an empty view.
const std::array<std::string_view, 2>& device_tag_texts(std::string_view serial) {
  return !serial.empty() && serial.back() == '1' ? kPopularTags : kStandardTags;
}

json device_tags(std::string_view serial) {
  const auto& tags = device_tag_texts(serial);
  return json::array({tags[0], tags[1]});
}

// Writes one shop: the account, its settings, 6 items, 300 devices, and an order and a rental for
// each of 900 slots, 2108 records in all. It opens no transaction, so a failure halfway leaves the
// undoing to the caller. An account that already has the shop's id stops it before the first
// write.
Status write_shop(Db& db, RecordWriter& out, int i, const ShopTemplate& t, std::int64_t now,
                  const std::vector<std::string>& days) {
  const std::string shop = "demo-rental-" + std::string(t.kind);
  auto day = [&days](int offset) -> const std::string& { return days[offset + kWindowDays]; };
  if (get_record(db, "accounts", shop, shop)) return fail("演示空间编号已存在，未覆盖已有数据");

  json account = {{"id", shop},         {"accountId", shop}, {"name", t.name},
                  {"mode", "demo"},     {"status", "demo"},  {"color", t.color},
                  {"updatedAt", now}};
  if (auto st = out.put("accounts", shop, shop, account); !st) return st;
  if (auto st = out.put("rentalSettings", shop, shop, {{"id", shop}, {"accountId", shop}, {"enabled", true}});
      !st)
    return st;

  const std::string item_prefix = "demo-scale-item-" + std::to_string(i) + "-";
  for (int m = 0; m < 6; ++m) {
    const std::string id = item_prefix + std::to_string(m);
    json item = {{"id", id},
                 {"accountId", shop},
                 {"title", std::string(t.models[m]) + " 日租 / 短租"},
                 {"category", t.category},
                 {"art", t.art},
                 {"priceFen", 7500 + 2500 * m},
                 {"status", "在售"},
                 {"views", 830 + 127 * m},
                 {"browse", 25 + 11 * m},
                 {"want", 12 + 3 * m},
                 {"updatedAt", now}};
    if (auto st = out.put("items", shop, id, item); !st) return st;
  }

  const std::string kind_upper = upper(t.kind);
  for (int n = 0; n < kDevicesPerShop; ++n) {
    const int model = n % 6;
    const int q = n % 20;
    const std::string device_id = std::string(kDeviceIdPrefix) + std::to_string(i) + "-" + padded(n, 4);
    const std::string item_id = item_prefix + std::to_string(model);
    const std::string serial = kind_upper + "-" + padded(n + 1, 4);
    const auto& tags = device_tag_texts(serial);
    const std::string device = RecordText()
                                   .text("id", device_id)
                                   .text("accountId", shop)
                                   .text("name", t.models[model])
                                   .text("serialNumber", serial)
                                   .text("status", q == 19 ? "retired" : q == 18 ? "maintenance" : "ready")
                                   .text("itemId", item_id)
                                   .text("note", kDeviceNotes[n % 3])
                                   .text("group", t.category)
                                   .texts("tags", {tags[0], tags[1]})
                                   .number("version", 1)
                                   .number("updatedAt", now)
                                   .done();
    if (auto st = out.put_text("rentalDevices", shop, device_id, device); !st) return st;

    // The suffix follows from the name, as 8 is a multiple of 4, so there are eight pairs and the
    // number tells buyers apart. All three orders of a device share one buyer.
    const std::string buyer = std::string(kBuyerNames[n % 8]) + std::string(kBuyerSuffixes[n % 4]) + padded(n + 1, 3);
    for (int s = 0; s < 3; ++s) {
      const Slot slot = slot_for(n, s);
      // The rental starts the day after shipping, so this counts both its first and last day: ship
      // 5 and end 11 give days 6 to 11, six days. For n = 7 (model 1, 10000 fen a day) the amount
      // is 60000, in step with the item's priceFen.
      const int days_rented = slot.end - slot.ship;
      const std::string order_id = "DEMO-R-" + std::to_string(i) + "-" + padded(n, 4) + "-" + std::to_string(s);
      const bool shipped = slot.status == "shipped" || slot.status == "in_use" || slot.status == "returning";
      const bool tracked = shipped || slot.status == "returned";
      // The order's status follows from the rental's, so the two records cannot disagree. Only
      // reserved slots reach the last two cases, where every ninth device is still unpaid.
      std::string order_status = slot.status == "returned"    ? "交易成功"
                                 : slot.status == "cancelled" ? "交易关闭"
                                 : shipped                    ? "已发货"
                                 : n % 9 == 0                 ? "待付款"
                                                              : "待发货";
      // Never later than now. A past slot takes its shipping time; a coming one falls back to n
      // minutes ago. For n = 7, slot 0 gives 58 days ago and slot 1, which ships in 5 days, gives
      // 7 minutes ago.
      const std::int64_t updated = std::min(now + slot.ship * kDayMs, now - static_cast<std::int64_t>(n) * 60'000);
      const std::string order =
          RecordText()
              .text("id", order_id)
              .text("accountId", shop)
              .text("itemId", item_id)
              .text("title", std::string(t.models[model]) + " · " + std::to_string(days_rented) + " 天租赁")
              .text("buyer", buyer)
              .text("buyerId", "demo-buyer-" + std::to_string(i) + "-" + std::to_string(n))
              .number("amountFen", days_rented * (7500 + 2500 * model))
              .text("art", t.art)
              .text("status", order_status)
              .text("logisticsCompany", n % 3 == 0 ? "同城自提" : "顺丰速运")
              .text("trackingNo", tracked ? "DEMO-SF-" + std::to_string(i) + padded(n, 4) + std::to_string(s) : "")
              .number("updatedAt", updated)
              .done();
      if (auto st = out.put_text("orders", shop, order_id, order); !st) return st;

      RecordText rental;
      rental.text("id", order_id)
          .text("orderId", order_id)
          .text("accountId", shop)
          .texts("deviceIds", {device_id})
          .text("shipOutDate", day(slot.ship))
          .text("rentalStartDate", day(slot.ship + 1))
          .text("rentalEndDate", day(slot.end))
          .text("returnToWarehouseDate", day(slot.back))
          .text("status", slot.status)
          .text("note", kScheduleNotes[n % 4])
          .number("version", 1)
          .number("updatedAt", updated);
      // Returned and cancelled slots all have a negative back offset, so closedAt lies in the
      // past.
      if (slot.status == "returned" || slot.status == "cancelled") rental.number("closedAt", now + slot.back * kDayMs);
      if (auto st = out.put_text("rentals", shop, order_id, rental.done()); !st) return st;
    }
  }
  return {};
}

// Group and tags for the generated devices of demo shops that lack them.
Status fill_device_details(Db& db) {
  // Goes through the devices of all accounts and needs the caller's transaction, so that the
  // changes and the closing mark are kept together.
  auto devices = list_records(db, "rentalDevices");
  if (!devices) return devices.failure();
  auto out = RecordWriter::open(db);
  if (!out) return out.failure();
  // Shops and items do not change in this step: each is read once.
  std::map<std::string, bool> demo_shops;
  std::map<std::pair<std::string, std::string>, json> items;
  for (auto& device : *devices) {
    const std::string account = json_str(device, "accountId");
    const std::string id = json_str(device, "id");
    if (!std::string_view(id).starts_with(kDeviceIdPrefix)) continue;
    auto shop = demo_shops.find(account);
    if (shop == demo_shops.end()) {
      auto record = get_record(db, "accounts", account, account);
      // An account that cannot be read is remembered as not demo, and its devices are left alone.
      shop = demo_shops.emplace(account, record && json_str(*record, "mode") == "demo").first;
    }
    if (!shop->second) continue;
    auto key = std::make_pair(account, json_str(device, "itemId"));
    auto item = items.find(key);
    if (item == items.end()) {
      auto record = get_record(db, "items", key.first, key.second);
      item = items.emplace(key, record ? std::move(*record) : json{{"category", "未分类"}}).first;
    }
    bool changed = false;
    // Only an absent member is filled in. A group that is present, even as null, stays, and a
    // device with both members is not written again.
    if (!device.contains("group")) {
      const json* category = member(item->second, "category");
      device["group"] = category ? *category : json(nullptr);
      changed = true;
    }
    if (!device.contains("tags")) {
      device["tags"] = device_tags(json_str(device, "serialNumber"));
      changed = true;
    }
    if (!changed) continue;
    if (auto st = out->put("rentalDevices", account, id, device); !st) return st;
  }
  return set_mark(db, "demo_device_metadata_v1", std::to_string(now_ms()));
}

}  // namespace

// Opens no transaction, so the caller must hold one: the shops and both marks have to be kept or
// dropped together. One now and one day list serve all shops, which keeps their times relative to
// the same moment.
Status seed_demo_scale(Db& db) {
  auto marked = has_mark(db, "demo_scale_v1");
  if (!marked) return marked.failure();
  if (*marked) return {};
  const std::int64_t now = now_ms();
  auto days = demo_day_range(db);
  if (!days) return days.failure();
  auto out = RecordWriter::open(db);
  if (!out) return out.failure();
  for (std::size_t i = 0; i < kShops.size(); ++i) {
    if (auto st = write_shop(db, *out, static_cast<int>(i), kShops[i], now, *days); !st) return st;
  }
  // The devices were written with their group and tags, so the step that adds
  // those to older workspaces has nothing to do here.
  auto detailed = has_mark(db, "demo_device_metadata_v1");
  if (!detailed) return detailed.failure();
  if (!*detailed) {
    if (auto st = set_mark(db, "demo_device_metadata_v1", std::to_string(now)); !st) return st;
  }
  return set_mark(db, "demo_scale_v1", std::to_string(now));
}

// Two transactions in a row: the generated shops stay even if completing older devices fails
// afterwards. The inner block ends the first transaction object before the second begins.
Status upgrade_demo_workspace(Db& db) {
  {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    if (auto st = seed_demo_scale(db); !st) return tx->abort(st.error());
    if (auto st = tx->commit(); !st) return st;
  }
  auto tx = Transaction::begin(db);
  if (!tx) return tx.failure();
  // The mark is read inside the transaction, so a second process waits for
  // the first and then finds its mark.
  auto marked = has_mark(db, "demo_device_metadata_v1");
  if (!marked) return tx->abort(marked.error());
  if (!*marked) {
    if (auto st = fill_device_details(db); !st) return tx->abort(st.error());
  }
  return tx->commit();
}

// The first look at the mark is made without a transaction, so a workspace already seeded skips
// the parsing and goes straight to the upgrade.
Status seed_demo(Db& db) {
  auto marked = has_mark(db, "seed");
  if (!marked) return marked.failure();
  if (!*marked) {
    // Parsed before the transaction begins, so the write lock is not held meanwhile.
    auto dataset = jsonutil::parse(demo_dataset_text());
    if (!dataset) return dataset.failure();
    auto tx = Transaction::begin(db);
    if (!tx) return tx.failure();
    // The mark is checked again under the write lock: another process may
    // have seeded meanwhile.
    auto again = has_mark(db, "seed");
    if (!again) return tx->abort(again.error());
    if (!*again) {
      if (!dataset->is_object()) return tx->abort("演示数据格式错误");
      auto out = RecordWriter::open(db);
      if (!out) return tx->abort(out.error());
      // The dataset maps each record kind to an array of records. One bad entry aborts the whole
      // seed, so no partial dataset remains.
      for (const auto& [kind, records] : dataset->items()) {
        if (!records.is_array()) return tx->abort("演示数据格式错误");
        for (const auto& record : records) {
          if (auto st = out->put(kind, json_str(record, "accountId"), json_str(record, "id"), record); !st)
            return tx->abort(st.error());
        }
      }
      if (auto st = set_mark(db, "seed", "1"); !st) return tx->abort(st.error());
    }
    if (auto st = tx->commit(); !st) return st;
  }
  // Runs for workspaces seeded earlier too, which is how they get the later steps.
  return upgrade_demo_workspace(db);
}

}  // namespace tandrel::rental
