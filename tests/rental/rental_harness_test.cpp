// The rental actions, the template download and the screen clip end to end:
// the harness's request command, the dispatcher and the store file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "core/assets.hpp"
#include "rental/desktop_actions.hpp"
#include "support/harness.hpp"
#include "support/session.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Throws where a test would assert, because the ASSERT macros need a function that returns void.
// GoogleTest reports the exception as a failure of the calling test.
std::string embedded_template() {
  const auto* file = assets::find("/templates/device-import.xlsx");
  if (!file) throw std::runtime_error("no embedded template");
  auto bytes = assets::contents(*file);
  if (!bytes) throw std::runtime_error(bytes.error());
  return *bytes;
}

// Each test gets its own signed-in data directory and its own harness, so edits, clock shifts and
// launcher settings do not reach the next test through the store.
class RentalHarness : public ::testing::Test {
 protected:
  // The session is written before the harness is built on that directory. A fatal failure here
  // keeps the test body from running with a harness that is not ready.
  void SetUp() override {
    Harness::Options options;
    options.data_dir = testing::signed_in_data_dir(dir.path());
    h = std::make_unique<Harness>(options);
    ASSERT_TRUE(h->ready()) << h->setup_error().value_or("");
  }
  // For calls that must succeed: a refusal throws with the action's name and message, so the test
  // stops there and later lines can read the value directly. Refusals that are expected go through
  // h->call.
  json ok(const std::string& action, const json& payload) {
    auto r = h->call(action, payload);
    if (!r.ok) throw std::runtime_error(action + ": " + r.error);
    return r.value;
  }
  // The iteration order of a directory is unspecified, so the tests use the result for its size
  // and not for positions.
  std::vector<fs::path> downloads() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(h->downloads_dir())) out.push_back(e.path());
    return out;
  }

  // Declared before the harness, so it is destroyed after it and the directory outlives its user.
  TempDir dir;
  std::unique_ptr<Harness> h;
};

TEST_F(RentalHarness, SeededRentalShopsTakeSchedulesAndDevices) {
  // The generated schedule of device 0 (slot 1) is reserved; an edit sends its version back.
  json snap = ok("snapshot", json::object());
  // Stays null when no schedule has the id, which the is_object check below turns into a clear
  // failure.
  json schedule;
  for (const auto& r : snap["rentals"])
    if (r["id"] == "DEMO-R-0-0000-1") schedule = r;
  ASSERT_TRUE(schedule.is_object());
  schedule["status"] = "paid";
  schedule["note"] = "已收定金";
  // The whole stored record is sent back with its version 1, and the save answers with 2.
  json saved = ok("rental_save", schedule);
  EXPECT_EQ(saved["version"], 2);
  EXPECT_EQ(saved["status"], "paid");
  auto changed = h->wait_event("workspace-changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["payload"]["source"], "main");

  // Device 1 is shipped until day +7: booking it for the same days of another order conflicts.
  json other = schedule;
  // The copy was taken from the record as read, not from the saved reply, so the days are those of
  // device 0's slot 1 and just the order, device, version and status differ.
  other["orderId"] = "DEMO-R-0-0000-2";
  other["deviceIds"] = {"demo-scale-device-0-0001"};
  other["version"] = 1;
  other["status"] = "reserved";
  auto conflict = h->call("rental_save", other);
  EXPECT_FALSE(conflict.ok);
  // rfind with position 0 is a prefix test. The dates after the bracket depend on the day of the
  // run, so they are left out.
  EXPECT_EQ(conflict.error.rfind("设备 CAMERA-0002 与订单 DEMO-R-0-0001-1 冲突（", 0), 0u) << conflict.error;

  // A maintenance device of the seeded shop cannot be booked.
  other["deviceIds"] = {"demo-scale-device-0-0018"};
  // Device ids count from 0 and serial numbers from 1, so id 0018 is CAMERA-0019.
  EXPECT_EQ(h->call("rental_save", other).error, "设备 CAMERA-0019 处于维修或停用状态");

  json device = ok("rental_device_save", {{"accountId", "demo-rental-camera"},
                                          {"name", "备用机"},
                                          {"serialNumber", "CAMERA-9999"},
                                          {"status", "ready"},
                                          {"itemId", "demo-scale-item-0-1"},
                                          {"tags", {"备用"}}});
  // No version was sent and no such device was stored, so the record starts at version 1.
  EXPECT_EQ(device["version"], 1);
  // The serial differs from the seeded CAMERA-0001 in letter case alone and is still refused, so
  // duplicates are found without regard to case.
  EXPECT_EQ(h->call("rental_device_save", {{"accountId", "demo-rental-camera"},
                                           {"name", "重复"},
                                           {"serialNumber", "camera-0001"},
                                           {"status", "ready"}})
                .error,
            "此店铺已有相同设备编号");
}

// The preview reports errors row by row, while the import checks the same rows again and takes all
// or none. One bad row therefore has to block the three good ones.
TEST_F(RentalHarness, ImportPreviewThenAllRows) {
  json rows = json::array();
  // i = 0, 1, 2 gives row numbers 2, 3, 4 and serials IMP-0, IMP-1, IMP-2, none of which repeats
  // another.
  for (int i = 0; i < 3; ++i)
    rows.push_back({{"rowNumber", 2 + i}, {"name", "投影仪"}, {"serialNumber", "IMP-" + std::to_string(i)},
                    {"status", "ready"}, {"tags", json::array()}});
  // This row clashes with a stored device and not with another row of the list.
  rows.push_back({{"rowNumber", 5}, {"name", "重复"}, {"serialNumber", "LIFE-0001"}, {"status", "ready"}});
  json preview = ok("rental_devices_import_preview", {{"accountId", "demo-rental-life"}, {"rows", rows}});
  EXPECT_EQ(preview["invalid"], 1);
  EXPECT_EQ(preview["rows"][3]["errors"], json::array({"店铺已有此编号，不会覆盖已有设备"}));
  EXPECT_EQ(h->call("rental_devices_import", {{"accountId", "demo-rental-life"}, {"rows", rows}}).error,
            "仍有 1 行未通过校验，未导入任何设备；请重新预览");
  // Index 3 is the clashing row, so what remains are the three valid ones.
  rows.erase(3);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(ok("rental_devices_import", {{"accountId", "demo-rental-life"}, {"rows", rows}}), (json{{"imported", 3}}));
  json snap = ok("snapshot", json::object());
  // 1200 seeded devices plus 3. A larger number would mean that the preview or the refused import
  // had stored rows as well.
  EXPECT_EQ(snap["rentalDevices"].size(), 1203u);
  // The newest log entry comes first, so index 0 is the import just made.
  EXPECT_EQ(snap["logs"][0]["detail"], "新增 3 台设备");
  EXPECT_EQ(snap["logs"][0]["action"], "Excel 导入设备");
}

TEST_F(RentalHarness, ClockControlMovesTheSchedulesToday) {
  // Device 1's shipped schedule returns on day +7; ten days on it is overdue
  // and blocks even a booking far ahead.
  json booking = {{"accountId", "demo-rental-camera"}, {"orderId", "DEMO-R-0-0001-2"},
                  {"deviceIds", {"demo-scale-device-0-0001"}}, {"shipOutDate", "2099-01-01"},
                  {"rentalStartDate", "2099-01-02"}, {"rentalEndDate", "2099-01-03"},
                  {"returnToWarehouseDate", "2099-01-04"}, {"status", "reserved"}, {"version", 1}};
  // The days in the booking above are replaced by the stored days of slot 2, so that the first
  // save changes no dates.
  json snap = ok("snapshot", json::object());
  json slot2;
  for (const auto& r : snap["rentals"])
    if (r["id"] == "DEMO-R-0-0001-2") slot2 = r;
  ASSERT_TRUE(slot2.is_object());
  booking["shipOutDate"] = slot2["shipOutDate"];  // a later reservation: it may keep its own days
  booking["rentalStartDate"] = slot2["rentalStartDate"];
  booking["rentalEndDate"] = slot2["rentalEndDate"];
  booking["returnToWarehouseDate"] = slot2["returnToWarehouseDate"];
  // This save proves that the booking is free of conflicts before the clock moves. The later
  // refusal can then come from the shifted day alone.
  ASSERT_TRUE(h->call("rental_save", booking).ok);

  // 10 × 86,400,000 ms is ten days. A return due on day +7 is then three days late.
  auto ack = h->control({{"control", "clock"}, {"offsetMs", 10LL * 86'400'000}});
  ASSERT_TRUE(ack);
  // The successful save above raised the stored version from 1 to 2. Sending 1 again would be
  // refused for its version and not for the conflict.
  booking["version"] = 2;
  auto r = h->call("rental_save", booking);
  ASSERT_FALSE(r.ok);
  // The message also holds dates that change with the day of the run, so just its fixed parts are
  // searched for.
  EXPECT_NE(r.error.find("与订单 DEMO-R-0-0001-1 冲突"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("，逾期未回库）"), std::string::npos) << r.error;
}

// Two downloads in a row must give two files, each with the exact embedded bytes, so a second one
// does not overwrite a file the user may have filled in.
TEST_F(RentalHarness, TemplateDownloadsAreFreshFilesOfTheEmbeddedBytes) {
  const std::string expected = embedded_template();
  // The same workbook is reachable through the asset lookup and through this function; both have
  // to give identical bytes.
  auto built_in = rental::device_template_bytes();
  EXPECT_EQ(std::string(built_in.begin(), built_in.end()), expected);

  json first = ok("rental_device_template", json::object());
  // The action takes no input, so an unexpected member must not cause a refusal.
  json second = ok("rental_device_template", {{"ignored", true}});
  // Fatal, because with equal paths the loop below would check one file twice.
  ASSERT_NE(first["path"], second["path"]);
  for (const json& reply : {first, second}) {
    const fs::path path = reply["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), fs::path(h->downloads_dir()));
    const std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with("设备导入模板-")) << name;
    EXPECT_TRUE(name.ends_with(".xlsx")) << name;
    // size() counts bytes and each Chinese character takes three in UTF-8, so the prefix is
    // measured by its own size. The 5 is the length of ".xlsx", which leaves 36 bytes between
    // prefix and extension.
    EXPECT_EQ(name.size(), std::string("设备导入模板-").size() + 36 + 5) << name;
    EXPECT_EQ(read_file(path), expected);
  }
  EXPECT_EQ(downloads().size(), 2u);
  // A template changes no data: no other window is told to reload.
  EXPECT_TRUE(h->events("workspace-changed").empty());
}

TEST_F(RentalHarness, MissingDownloadsFolderIsMadeForTheTemplate) {
  // A fresh account: no Downloads folder yet.
  fs::remove_all(h->downloads_dir());
  // The folder was just removed, so the call itself has to create it before it can write.
  json saved = ok("rental_device_template", json::object());
  const fs::path path = saved["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), fs::path(h->downloads_dir()));
  EXPECT_TRUE(fs::is_directory(h->downloads_dir()));
  EXPECT_EQ(read_file(path), embedded_template());
}

TEST_F(RentalHarness, DownloadsFolderThatTakesNoFileAnswersWithoutAPath) {
  // The Downloads path names a file, so nothing can be created in it.
  fs::remove_all(h->downloads_dir());
  // The temporary stream closes at the end of this statement, so the byte is on disk before the
  // action runs.
  std::ofstream(h->downloads_dir()) << "x";
  auto r = h->call("rental_device_template", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "无法保存模板到下载文件夹");
  // The failed download must leave the user's file as it was, neither replaced by a folder nor
  // truncated.
  EXPECT_EQ(read_file(h->downloads_dir()), "x");

  if (::geteuid() != 0) {
    // A read-only folder (root writes anyway, so only checked for other users).
    fs::remove(h->downloads_dir());
    // A real folder takes the place of the file, so this second refusal comes from the
    // permissions.
    fs::create_directories(h->downloads_dir());
    // Read and execute still allow the listing that downloads() makes, while creating a file needs
    // the write permission that is missing.
    fs::permissions(h->downloads_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto ro = h->call("rental_device_template", json::object());
    EXPECT_EQ(ro.error, "无法保存模板到下载文件夹");
    EXPECT_TRUE(downloads().empty());
    // Gives the write permission back so that the folder's content can be changed again
    // afterwards.
    fs::permissions(h->downloads_dir(), fs::perms::owner_all);
  }
}

// The tools are tried in a fixed order until one launches. The harness records each attempt as a
// spawn, so the test sees both the order and where the search stops.
TEST_F(RentalHarness, ScreenClipStartsTheFirstToolThatLaunches) {
  auto started = h->call("capture_image", json::object());
  ASSERT_TRUE(started.ok) << started;
  EXPECT_EQ(started.value, (json{{"clipboard", true}}));
  auto spawns = h->shell_ops("spawn");
  // The first launch succeeded, so no second tool may be tried; otherwise two clip tools would
  // open at once.
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0]["argv"], json::array({"gnome-screenshot", "--area", "--clipboard"}));

  // Drops the spawn recorded above, so that the count of 3 below belongs to the second call alone.
  h->clear_lines();
  // From here on launches are reported as failed, which forces the action through its whole list.
  ASSERT_TRUE(h->control({{"control", "launcher"}, {"ok", false}}));
  auto refused = h->call("capture_image", json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "无法启动截图，请使用系统截图工具截图后粘贴");
  spawns = h->shell_ops("spawn");
  ASSERT_EQ(spawns.size(), 3u);
  EXPECT_EQ(spawns[0]["argv"][0], "gnome-screenshot");
  EXPECT_EQ(spawns[1]["argv"], json::array({"spectacle", "--region", "--background", "--copy-image"}));
  EXPECT_EQ(spawns[2]["argv"], json::array({"flameshot", "gui"}));
  EXPECT_TRUE(h->events("workspace-changed").empty());
}

TEST(TemplateWriter, WritesEveryByteThroughPartialWritesAndFailsWhenNothingIsTaken) {
  const std::span<const unsigned char> bytes = rental::device_template_bytes();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A small pipe forces many partial writes while the reader drains it.
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string received;
  // The reader has to run before the write starts. A full pipe blocks its writer, so with a
  // template larger than the pipe a single thread would wait forever.
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  // The write end is closed right after this, because the reader's loop ends when read returns 0,
  // and that needs every write end closed.
  EXPECT_TRUE(rental::write_device_import_template(fds[1]));
  ::close(fds[1]);
  // The received text is read only after the join, so the two threads never touch it at the same
  // time.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, std::string(bytes.begin(), bytes.end()));

  // Writes to /dev/full fail with "no space left on device", so the writer has to report failure
  // and must not retry without end.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(rental::write_device_import_template(full));
  ::close(full);
}

TEST(TemplateWorkbook, SheetsHeadersTextColumnsAndRules) {
  // Read back with an independent ZIP and XML reader.
  TempDir dir;
  const std::string bytes = embedded_template();
  // The temporary stream is flushed and closed at the end of the statement, so the script reads a
  // complete file.
  std::ofstream(dir / "t.xlsx", std::ios::binary) << bytes;
  // The order of the redirections matters: 2>&1 comes after the file, so errors of the script land
  // in out.txt too and show up in the failure message.
  const std::string cmd = "python3 " + std::string(TANDREL_SOURCE_DIR) + "/tests/rental/check_template.py " +
                          (dir / "t.xlsx") + " > " + (dir / "out.txt") + " 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << read_file(dir / "out.txt");
  // An exact match, so a warning printed next to the "ok" also fails the test.
  EXPECT_EQ(read_file(dir / "out.txt"), "ok\n");
}

}  // namespace
}  // namespace tandrel
