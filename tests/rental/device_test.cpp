// Device save, the device field rules and the spreadsheet import, through the
// local action handler's transaction.
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/desk_env.hpp"

namespace tandrel {
namespace {

using testing::DeskEnv;

// Sends device saves and spreadsheet imports through DeskEnv and checks the replies, the stored
// records and the audit rows. Devices builds the payload for saving one device; Import derives
// from it and builds sheets of rows for the preview and import actions. Both start from the same
// setup, two shops with rental turned on and the item i1 in demo-1. The payload builders begin
// with valid values and a test changes a few members, so an error can be traced to that change.
// jpeg_url wraps raw bytes without checking them, which lets the photo tests send broken images
// too.
std::string jpeg_url(const std::string& bytes) { return "data:image/jpeg;base64," + crypto::base64_encode(bytes); }

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string shop : {"demo-1", "demo-2"}) {
      env.seed_shop(shop);
      auto r = env.call("rental_settings_save", {{"accountId", shop}, {"enabled", true}});
      ASSERT_TRUE(r) << r.error();
    }
    env.put("items", "demo-1", "i1", {{"id", "i1"}, {"accountId", "demo-1"}, {"category", "相机"}});
  }
  // Starts from a valid new device and applies the changes. A null removes the member, which is
  // how a test leaves out a required one; a test that wants to send a real null has to set it on
  // the returned payload.
  json device(json changes = json::object()) {
    json p = {{"accountId", "demo-1"}, {"name", "索尼 A7M4"}, {"serialNumber", "CAM-001"}, {"status", "ready"}};
    for (auto& [k, v] : changes.items()) {
      if (v.is_null())
        p.erase(k);
      else
        p[k] = v;
    }
    return p;
  }
  // For saves that must succeed: a refusal throws with its text, so the caller can use the stored
  // record at once.
  json save(json payload) {
    auto r = env.call("rental_device_save", std::move(payload));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
  // For saves that must be refused. If the save goes through, DeskEnv answers a text starting with
  // (succeeded: and the comparison shows the reply.
  std::string error(json payload) { return env.error("rental_device_save", std::move(payload)); }

  DeskEnv env;
};

TEST_F(Devices, NewDeviceGetsAFreshIdVersionOneAndTheAuditRow) {
  // Covers several rules in one save: the texts are trimmed, version 0 counts as a new record, and
  // the unknown member extra is dropped, which the comparison of the whole record below would
  // reveal.
  json saved = save(device({{"name", " 索尼 A7M4 "}, {"serialNumber", " CAM-001 "}, {"itemId", " i1 "},
                            {"note", " 含电池 "}, {"version", 0}, {"extra", 1}}));
  const std::string id = saved["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(saved, (json{{"id", id},
                         {"accountId", "demo-1"},
                         {"name", "索尼 A7M4"},
                         {"serialNumber", "CAM-001"},
                         {"status", "ready"},
                         {"itemId", "i1"},
                         {"group", ""},
                         {"tags", json::array()},
                         {"photoData", ""},
                         {"note", "含电池"},
                         {"version", 1},
                         {"updatedAt", saved["updatedAt"]}}));
  EXPECT_EQ(*env.find("rentalDevices", "demo-1", id), saved);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='保存租赁设备' AND detail='设备 CAM-001'"), 1);

  // An edit sends the version back and may keep its own serial.
  json edited = save(device({{"id", id}, {"version", 1}, {"status", "maintenance"}}));
  EXPECT_EQ(edited["version"], 2);
  EXPECT_EQ(edited["id"], id);
  // The edit above raised the stored version to 2, so a form that still holds version 1 is refused
  // and cannot overwrite it.
  EXPECT_EQ(error(device({{"id", id}, {"version", 1}})), "记录已被其他窗口修改，请刷新后重试");
}

TEST_F(Devices, SerialsAreUniquePerShopIgnoringAsciiCase) {
  save(device({{"serialNumber", "CAM-001"}}));
  EXPECT_EQ(error(device({{"serialNumber", "cam-001"}})), "此店铺已有相同设备编号");
  // Only ASCII letters fold: a full-width letter is another serial.
  EXPECT_TRUE(env.call("rental_device_save", device({{"serialNumber", "ＣAM-001"}})));
  EXPECT_TRUE(env.call("rental_device_save", device({{"accountId", "demo-2"}, {"serialNumber", "cam-001"}})));
}

TEST_F(Devices, ChecksInOrder) {
  std::string long_note(3001, 'n');
  // Shows which check speaks first. With both serialNumber and name missing, the serial is
  // reported. An unknown id reads as not found when no version is sent, but as deleted elsewhere
  // when version 2 comes with it; version 4 without an id is refused as a changed record.
  struct Case {
    json changes;
    std::string error;
  } cases[] = {
      {{{"id", "   "}}, "id 不能为空且不能超过 100 字节"},
      {{{"id", "nope"}}, "记录不存在"},
      // An edit over a device deleted since the form read it.
      {{{"id", "nope"}, {"version", 2}}, "记录已被其他窗口删除"},
      {{{"version", 4}}, "记录已被其他窗口修改，请刷新后重试"},
      {{{"serialNumber", nullptr}, {"name", nullptr}}, "serialNumber 不能为空且不能超过 120 字节"},
      {{{"serialNumber", std::string(121, 's')}}, "serialNumber 不能为空且不能超过 120 字节"},
      {{{"status", nullptr}}, "status 不能为空且不能超过 30 字节"},
      {{{"status", "broken"}}, "设备状态无效"},
      {{{"itemId", "i-missing"}}, "记录不存在"},
      {{{"name", " "}}, "设备名称不能为空且不能超过 180 字节"},
      {{{"name", std::string(181, 'n')}}, "设备名称不能为空且不能超过 180 字节"},
      {{{"note", long_note}}, "备注不能超过 3000 字节"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(device(c.changes)), c.error) << c.changes;
  }
  // A JSON null sent for group is refused (erasing the key is not the same).
  json p = device();
  p["group"] = nullptr;
  EXPECT_EQ(error(p), "设备分组格式无效");
  // The refusals must leave no trace, neither a device nor an audit row.
  EXPECT_TRUE(env.list("rentalDevices").empty());
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='保存租赁设备'"), 0);
}

TEST_F(Devices, GroupTagsAndPhotoRules) {
  // The photo rules look at the bytes: an accepted image starts with FF D8 FF and ends with FF D9,
  // the JPEG start and end markers.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 body \xFF\xD9";
  const std::string photo = jpeg_url(jpeg);
  // Thirty characters of three UTF-8 bytes each make 90 bytes, so an accepted value shows that the
  // group limit counts characters and not bytes.
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "镜";
  // Tags are trimmed, blanks are dropped and repeats go by ASCII case with the first spelling
  // kept, so 4K and 4k leave 4K. The limit of 12 applies to the entries as sent: thirteen are
  // refused although they would shrink to a single a. The oversized photo has 29985 bytes, 39980
  // characters of base64 and 40003 with its prefix.
  struct Case {
    std::string member;
    json value;
    json stored;  // what lands in the record; null when refused
    std::string error;
  } cases[] = {
      {"group", " 相机 ", "相机", ""},
      {"group", thirty, thirty, ""},
      {"group", 5, nullptr, "设备分组格式无效"},
      {"tags", {" 4K ", "4k", "", "Lens"}, {"4K", "Lens"}, ""},
      {"tags", {"镜头", "镜头 "}, {"镜头"}, ""},
      {"tags", "4K", nullptr, "标签格式无效"},
      {"tags", {"4K", 4}, nullptr, "标签格式无效"},
      {"tags", {"a", "a", "", "", "", "", "", "", "", "", "", "", ""}, nullptr, "每台设备最多 12 个标签"},
      {"tags", {std::string(21, 't')}, nullptr, "每个标签最多 20 字"},
      {"tags", {std::string(20, 't')}, {std::string(20, 't')}, ""},
      {"photoData", photo, photo, ""},
      {"photoData", "", "", ""},
      {"photoData", 1, nullptr, "设备图片格式无效"},
      {"photoData", "data:image/png;base64," + crypto::base64_encode(jpeg), nullptr, "设备图片需为 JPEG 缩略图"},
      {"photoData", "data:image/jpeg;base64", nullptr, "设备图片需为 JPEG 缩略图"},
      {"photoData", " " + photo, nullptr, "设备图片需为 JPEG 缩略图"},
      {"photoData", "data:image/jpeg;base64,/9j/2Q=*", nullptr, "设备图片编码无效"},
      {"photoData", "data:image/jpeg;base64,/9j/2R==", nullptr, "设备图片编码无效"},  // padding bits not zero
      {"photoData", jpeg_url("\xFF\xD8"), nullptr, "设备图片内容无效"},
      {"photoData", jpeg_url("\x89PNG\xFF\xD9"), nullptr, "设备图片内容无效"},
      {"photoData", jpeg_url("\xFF\xD8\xFF\x00"), nullptr, "设备图片内容无效"},
      {"photoData", jpeg_url("\xFF\xD8\xFF" + std::string(29980, 'x') + "\xFF\xD9"), nullptr,
       "设备缩略图过大，请重新选择图片"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own serial, since the accepted ones stay stored and a repeated serial
    // would be refused for that reason instead.
    json p = device({{"serialNumber", "SN-" + std::to_string(n++)}});
    p[c.member] = c.value;
    auto r = env.call("rental_device_save", p);
    if (!c.error.empty()) {
      EXPECT_EQ(r ? std::string("(saved)") : r.error(), c.error) << c.member << " " << c.value;
      continue;
    }
    ASSERT_TRUE(r) << c.member << " " << c.value << ": " << r.error();
    EXPECT_EQ((*r)[c.member], c.stored) << c.member;
  }
  // 31 characters of group are one too many.
  std::string group;
  for (int i = 0; i < 31; ++i) group += "镜";
  EXPECT_EQ(error(device({{"serialNumber", "G31"}, {"group", group}})), "分组名称不能超过 30 字");
}

TEST_F(Devices, OmittedMembersKeepTheStoredValues) {
  // The shortest image used here: four bytes in which the third, FF, serves both the start and the
  // end check. It encodes as /9j/2Q==.
  const std::string photo = jpeg_url("\xFF\xD8\xFF\xD9");
  json first = save(device({{"group", "相机"}, {"tags", {"热门"}}, {"photoData", photo}}));
  // Leaves out group, tags and photoData. A missing member means keep the stored value, in
  // contrast to an empty one, which clears it.
  json second = save(device({{"id", first["id"]}, {"version", 1}, {"name", "新名字"}}));
  EXPECT_EQ(second["group"], "相机");
  EXPECT_EQ(second["tags"], json::array({"热门"}));
  EXPECT_EQ(second["photoData"], photo);
  // Sending the empty text removes the photo.
  json third = save(device({{"id", first["id"]}, {"version", 2}, {"photoData", ""}}));
  EXPECT_EQ(third["photoData"], "");

  // Stored nulls (older demo devices) read as no group and no tags.
  env.put("rentalDevices", "demo-1", "old",
          {{"id", "old"}, {"accountId", "demo-1"}, {"serialNumber", "OLD-1"}, {"group", nullptr}, {"tags", nullptr},
           {"version", 1}});
  // The save writes the stored nulls back as an empty group and an empty list, so the record has
  // the current form afterwards.
  json old = save(device({{"id", "old"}, {"version", 1}, {"serialNumber", "OLD-1"}}));
  EXPECT_EQ(old["group"], "");
  EXPECT_EQ(old["tags"], json::array());
  // An invalid stored value blocks a save that omits it until a valid one is sent.
  env.put("rentalDevices", "demo-1", "bad",
          {{"id", "bad"}, {"accountId", "demo-1"}, {"serialNumber", "BAD-1"}, {"tags", "x"}, {"version", 1}});
  // The kept value goes through the same check as a sent one, so the error names tags although the
  // payload has none.
  EXPECT_EQ(error(device({{"id", "bad"}, {"version", 1}, {"serialNumber", "BAD-1"}})), "标签格式无效");
  EXPECT_TRUE(env.call("rental_device_save",
                       device({{"id", "bad"}, {"version", 1}, {"serialNumber", "BAD-1"}, {"tags", json::array()}})));
}

TEST_F(Devices, ADeviceInAnActiveScheduleStaysReady) {
  json d = save(device());
  env.put("orders", "demo-1", "O-1", {{"id", "O-1"}, {"accountId", "demo-1"}});
  // The dates lie far ahead, so the schedule is still active whenever the test runs.
  auto booked = env.call("rental_save", {{"accountId", "demo-1"},
                                         {"orderId", "O-1"},
                                         {"deviceIds", {d["id"]}},
                                         {"shipOutDate", "2090-01-01"},
                                         {"rentalStartDate", "2090-01-01"},
                                         {"rentalEndDate", "2090-01-02"},
                                         {"returnToWarehouseDate", "2090-01-02"},
                                         {"status", "paid"}});
  ASSERT_TRUE(booked) << booked.error();
  EXPECT_EQ(error(device({{"id", d["id"]}, {"version", 1}, {"status", "maintenance"}})),
            "设备仍有关联排期，请先取消预约或确认回库");
  // The booking's reply is sent back whole with the status changed, so it carries the members the
  // rental save needs to find and match the record.
  json cancel = *booked;
  cancel["status"] = "cancelled";
  ASSERT_TRUE(env.call("rental_save", cancel));
  // Version 1 is still current: neither the booking nor its cancellation touched the device
  // record. With the schedule cancelled, the same kind of change now passes.
  EXPECT_EQ(save(device({{"id", d["id"]}, {"version", 1}, {"status", "retired"}}))["status"], "retired");
}

// Inherits the shops, the item and the save helpers. gtest does not run the Devices tests again
// for a derived fixture.
class Import : public Devices {
 protected:
  // A row has no accountId of its own; the shop comes from the payload around the rows. As in
  // device(), a null change removes the member.
  json row(int number, const std::string& serial, json changes = json::object()) {
    json r = {{"rowNumber", number}, {"name", "相机"}, {"serialNumber", serial}, {"status", "ready"},
              {"tags", json::array()}};
    for (auto& [k, v] : changes.items()) {
      if (v.is_null())
        r.erase(k);
      else
        r[k] = v;
    }
    return r;
  }
  // Takes the same payload as import, so a test can hand one set of rows to both and compare the
  // verdicts.
  ActionResult preview(json rows) {
    return env.call("rental_devices_import_preview", {{"accountId", "demo-1"}, {"rows", std::move(rows)}});
  }
  ActionResult import(json rows) {
    return env.call("rental_devices_import", {{"accountId", "demo-1"}, {"rows", std::move(rows)}});
  }
};

TEST_F(Import, RowsMustBeAListOfOneToFiveThousand) {
  json many = json::array();
  // One row above the limit, with distinct serials, so the size is the sole reason for the
  // refusal.
  for (int i = 0; i < 5001; ++i) many.push_back(row(2 + i, "S" + std::to_string(i)));
  struct Case {
    json rows;
    std::string error;
  } cases[] = {{nullptr, "请选择设备表格"},
               {json::object(), "请选择设备表格"},
               {json::array(), "每次导入 1–5000 台设备"},
               {many, "每次导入 1–5000 台设备"}};
  for (const auto& c : cases) {
    auto p = preview(c.rows);
    EXPECT_EQ(p ? "(previewed)" : p.error(), c.error);
    auto i = import(c.rows);
    EXPECT_EQ(i ? "(imported)" : i.error(), c.error);
  }
}

TEST_F(Import, RowErrorsInTheirOrder) {
  // Rows 2 and 3 both clash with this serial and with each other once they are trimmed and ASCII
  // case is folded. The first of two equal rows is marked as repeated too, not just the later one.
  save(device({{"serialNumber", "Ab-1"}}));
  const json rows = {row(2, "ab-1"), row(3, " AB-1 ", {{"id", "x"}, {"status", "坏了"}}), row(4, "ok-1"),
                     row(5, "ok-2", {{"name", ""}}), row(6, "ok-3", {{"itemId", "i-none"}}),
                     row(7, "ok-4", {{"photoData", "data:x"}}), row(8, "ok-5", {{"itemId", "i1"}, {"group", "相机"}}),
                     json("not a row")};
  auto r = preview(rows);
  ASSERT_TRUE(r) << r.error();
  const char* kShop = "店铺已有此编号，不会覆盖已有设备";
  const char* kTwice = "表格内设备编号重复";
  const char* kNew = "批量导入仅支持新增资料；图片请关联商品或在设备中设置";
  // A row lists its problems in a fixed order: serial in the shop, serial repeated in the sheet,
  // members an import does not take, then the field rules. The last entry is no object but keeps
  // its place: index 7 gives row number 9.
  json expected_rows = {
      {{"rowNumber", 2}, {"errors", {kShop, kTwice}}},
      {{"rowNumber", 3}, {"errors", {kShop, kTwice, kNew, "设备状态无效"}}},
      {{"rowNumber", 4}, {"errors", json::array()}},
      {{"rowNumber", 5}, {"errors", {"设备名称不能为空且不能超过 180 字节"}}},
      {{"rowNumber", 6}, {"errors", {"关联商品 ID 不在此店铺，请先同步商品或留空"}}},
      {{"rowNumber", 7}, {"errors", {kNew, "设备图片需为 JPEG 缩略图"}}},
      {{"rowNumber", 8}, {"errors", json::array()}},
      {{"rowNumber", 9}, {"errors", {"设备名称不能为空且不能超过 180 字节"}}},
  };
  // Rows 4 and 8 have no errors; the other six have at least one, however many they list.
  const json expected = {{"total", 8}, {"invalid", 6}, {"valid", 2}, {"rows", expected_rows}};
  EXPECT_EQ(*r, expected);
  // The reply goes to the page as written: the same text as its value's dump.
  EXPECT_EQ(env.error("rental_devices_import_preview", {{"accountId", "demo-1"}, {"rows", rows}}),
            "(succeeded: " + expected.dump() + ")");
  // The preview writes nothing.
  EXPECT_EQ(env.list("rentalDevices").size(), 1u);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='Excel 导入设备'"), 0);
}

// Each item is read once however many rows link it; every row still gets its
// own verdict, and an item whose record cannot be read counts as missing.
TEST_F(Import, RowsLinkedToTheSameItemEachGetTheirVerdict) {
  // Written with plain SQL because the body is deliberately not JSON and the usual helper takes a
  // json value.
  env.with_db([](Db& db) {
    auto st = db.exec("INSERT INTO records VALUES('items','demo-1','i-broken','{not json')");
    if (!st) throw std::runtime_error(st.error());
    return 0;
  });
  const char* kMissing = "关联商品 ID 不在此店铺，请先同步商品或留空";
  json rows = json::array();
  json expected = json::array();
  // Known items appear three times, once with blanks around the id, which are trimmed. The four
  // other links point to a missing item or to the broken record, hence 3 valid and 4 invalid.
  const std::pair<const char*, bool> links[] = {{"i1", true},       {"i-none", false}, {" i1 ", true},
                                                {"i-broken", false}, {"i-none", false}, {"i1", true},
                                                {"i-broken", false}};
  int n = 2;
  for (const auto& [item, known] : links) {
    rows.push_back(row(n, "L-" + std::to_string(n), {{"itemId", item}}));
    expected.push_back({{"rowNumber", n}, {"errors", known ? json::array() : json::array({kMissing})}});
    ++n;
  }
  auto r = preview(rows);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"total", 7}, {"invalid", 4}, {"valid", 3}, {"rows", expected}}));
  // The import checks the rows again itself and does not rely on an earlier preview; its message
  // counts the same 4 rows.
  auto refused = import(rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "仍有 4 行未通过校验，未导入任何设备；请重新预览");
}

TEST_F(Import, RowNumbersOutsideTheSheetFallBackToTheIndex) {
  // Whole numbers from 2 to 5001 are kept, which covers 5000 rows starting at sheet row 2. Others
  // fall back to index + 2, so the second row, index 1, becomes 3.
  struct Case {
    json number;  // null: no rowNumber
    int expected;
  } cases[] = {{7, 7}, {2, 2}, {5001, 5001}, {1, 3}, {5002, 3}, {-3, 3}, {3.5, 3}, {"7", 3}, {nullptr, 3}};
  for (const auto& c : cases) {
    // The number 0 given to row() is replaced by the case's own, and a null case removes the
    // member.
    json r = row(0, "S-1", {{"rowNumber", c.number}});
    auto p = preview({row(9, "S-0"), r});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)["rows"][1]["rowNumber"], c.expected) << c.number;  // the second row's index gives 3
  }
}

// Rows as a table (`columns` naming each array's members) get the verdicts of
// the same rows as objects, and import the same devices.
TEST_F(Import, ATableOfRowsReadsAsItsRowObjects) {
  save(device({{"serialNumber", "Ab-1"}}));
  // The order matters: the arrays below list their values by position in this list.
  const json columns = {"rowNumber", "name", "serialNumber", "group", "tags", "status", "itemId", "note"};
  json objects = {row(2, "ab-1"), row(3, "T-2", {{"status", "坏了"}, {"tags", {"甲", "甲"}}}),
                  row(4, "T-3", {{"itemId", "i-none"}, {"name", ""}}), row(5, "T-4", {{"itemId", "i1"}, {"note", "带电池"}}),
                  json("not a row")};
  json table = json::array();
  for (auto& r : objects) {
    if (!r.is_object()) {
      table.push_back(r);
      continue;
    }
    json a = json::array();
    for (const auto& c : columns) {
      // Filled in on the object itself through the reference, so that both forms hold the same
      // members and may be expected to give equal verdicts.
      if (!r.contains(c.get<std::string>())) r[c.get<std::string>()] = "";
      a.push_back(r[c.get<std::string>()]);
    }
    table.push_back(std::move(a));
  }
  // A row array shorter than the columns lacks the rest; one longer has no more.
  table.push_back({6, "灯", "T-5"});
  // Without a status this row is invalid in both forms; a short array must not be topped up with
  // defaults.
  objects.push_back({{"rowNumber", 6}, {"name", "灯"}, {"serialNumber", "T-5"}});
  table.push_back({7, "灯", "T-6", "", json::array(), "ready", "", "", "extra"});
  objects.push_back(row(7, "T-6", {{"name", "灯"}, {"group", ""}, {"itemId", ""}, {"note", ""}}));

  auto as_objects = preview(objects);
  ASSERT_TRUE(as_objects) << as_objects.error();
  auto as_table = env.call("rental_devices_import_preview", {{"accountId", "demo-1"}, {"columns", columns}, {"rows", table}});
  ASSERT_TRUE(as_table) << as_table.error();
  EXPECT_EQ(*as_table, *as_objects);
  // Invalid are the serial already in the shop, the unknown status, the missing item with an empty
  // name, the text in place of a row, and the short row without a status. T-4 and T-6 pass.
  EXPECT_EQ((*as_table)["invalid"], 5) << as_table->dump();

  // Columns that name no members, or one twice, are no table.
  for (const json& bad : {json("name"), json::array(), json({"name", 1}), json({"name", ""}), json({"name", "name"}),
                          json(std::vector<std::string>(17, "x"))}) {
    auto r = env.call("rental_devices_import_preview", {{"accountId", "demo-1"}, {"columns", bad}, {"rows", table}});
    EXPECT_EQ(r ? "(previewed)" : r.error(), "请选择设备表格") << bad.dump();
  }

  json good = {{2, "相机", "TB-1", "相机", {"4K"}, "ready", "i1", ""}, {3, "镜头", "TB-2", "", json::array(), "retired", "", "备注"}};
  auto done = env.call("rental_devices_import", {{"accountId", "demo-1"}, {"columns", columns}, {"rows", good}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (json{{"imported", 2}}));
  auto devices = env.list("rentalDevices");
  // The device saved at the start comes first, so the imported ones sit at index 1 and 2.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1]["serialNumber"], "TB-1");
  EXPECT_EQ(devices[1]["tags"], json::array({"4K"}));
  EXPECT_EQ(devices[1]["itemId"], "i1");
  EXPECT_EQ(devices[2]["status"], "retired");
  EXPECT_EQ(devices[2]["note"], "备注");
}

TEST_F(Import, AllRowsOrNone) {
  json rows = json::array();
  // Ten rows of which two are then spoiled: the preview counts 8 valid ones, yet the import stores
  // none of them.
  for (int i = 0; i < 10; ++i) rows.push_back(row(2 + i, "NEW-" + std::to_string(i)));
  rows[3]["status"] = "维修中";  // a word the page did not map
  rows[7]["name"] = "";
  auto p = preview(rows);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["total"], 10);
  EXPECT_EQ((*p)["invalid"], 2);
  EXPECT_EQ((*p)["valid"], 8);
  auto refused = import(rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "仍有 2 行未通过校验，未导入任何设备；请重新预览");
  EXPECT_TRUE(env.list("rentalDevices").empty());

  // The first row also shows that an import cleans its values as a single save does: the group is
  // trimmed and 4K and 4k become one tag.
  json three = {row(2, "A-1", {{"group", " 相机 "}, {"tags", {"4K", "4k"}}, {"itemId", "i1"}}), row(3, "A-2"),
                row(4, "A-3", {{"status", "retired"}})};
  auto done = import(three);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (json{{"imported", 3}}));
  auto devices = env.list("rentalDevices");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["serialNumber"], "A-1");
  EXPECT_EQ(devices[0]["group"], "相机");
  EXPECT_EQ(devices[0]["tags"], json::array({"4K"}));
  EXPECT_EQ(devices[2]["status"], "retired");
  // Imported devices start out like newly saved ones, at version 1 with a 36-character id, and
  // take their shop from the payload.
  for (const auto& d : devices) {
    EXPECT_EQ(d["version"], 1);
    EXPECT_EQ(d["accountId"], "demo-1");
    EXPECT_EQ(d["id"].get<std::string>().size(), 36u);
  }
  // The whole import leaves one audit row with the number of devices, not one row per device.
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='Excel 导入设备' AND detail='新增 3 台设备'"), 1);

  // The same file again is refused row by row.
  auto again = preview(three);
  ASSERT_TRUE(again);
  // The rows carry the shop's error alone, since no serial repeats within the sheet. This is what
  // keeps a second upload from creating duplicates.
  for (const auto& r : (*again)["rows"]) EXPECT_EQ(r["errors"], json::array({"店铺已有此编号，不会覆盖已有设备"}));
  EXPECT_EQ(import(three).error(), "仍有 3 行未通过校验，未导入任何设备；请重新预览");
}

}  // namespace
}  // namespace tandrel
