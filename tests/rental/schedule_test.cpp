// Rental mode, the schedule rules and the schedule save, through the local
// action handler's transaction.
#include <gtest/gtest.h>

#include <limits>

#include "rental/rental.hpp"
#include "support/desk_env.hpp"

namespace tandrel {
namespace {

using testing::DeskEnv;

// The answer to rental actions while the shop's rental mode is off.
constexpr const char* kOff = "请先在账号管理中开启此店铺的租赁模式";
// Used for a change the table does not allow and for a status it does not know.
constexpr const char* kTransition = "租赁状态不能这样变更；已结束的记录保留为历史";

// The checks come in three stages, each with its own message: a text of 1 to 10 bytes, then the
// digit and dash pattern, then a real day in the year range. "2024-2-9" passes the first and fails
// the second; "2023-02-29" passes both and fails the third.
TEST(RentalRules, CalendarDates) {
  const std::string kFormat = "日期请使用 YYYY-MM-DD 格式";
  const std::string kInvalid = "日期无效，年份需在 2000–9999 之间";
  // The length is measured after trimming: " 2024-05-01\t" is 12 bytes as sent and still accepted,
  // while "2024-02-091" has 11 bytes without blanks. A number or a null gets this message too.
  const std::string kRequired = "shipOutDate 不能为空且不能超过 10 字节";
  // The leap year cases cover the century rule: 2000 is divisible by 400 and has a 29 February,
  // 2100 is not and has none.
  struct Case {
    json value;
    std::string expected;  // the date, or the message
  } cases[] = {
      {"2024-02-29", "2024-02-29"}, {"2000-02-29", "2000-02-29"}, {" 2024-05-01\t", "2024-05-01"},
      {"9999-12-31", "9999-12-31"}, {"2023-02-29", kInvalid},     {"2100-02-29", kInvalid},
      {"1999-12-31", kInvalid},     {"2024-00-10", kInvalid},     {"2024-13-01", kInvalid},
      {"2024-04-31", kInvalid},     {"2024-04-00", kInvalid},     {"2024/02/09", kFormat},
      {"2024-2-9", kFormat},        {"+024-02-09", kFormat},      {"2024-02-9", kFormat},
      {"2024-0a-09", kFormat},      {"", kRequired},              {"2024-02-091", kRequired},
      {20240209, kRequired},        {nullptr, kRequired},
  };
  for (const auto& c : cases) {
    auto r = rental::parse_rental_date({{"shipOutDate", c.value}}, "shipOutDate");
    // The result holds either the date or a message, so one comparison covers accepted and refused
    // values.
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.value;
  }
}

// A save has to send the version it read. The check returns the next version to store, or the
// conflict message when another window saved in between. For a record that does not exist the
// expected version is 0 and the next one 1.
TEST(RentalRules, VersionMustMatchTheStoredOne) {
  // The largest version still matches itself, but adding 1 would overflow, so it is refused like a
  // conflict.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string kConflict = "记录已被其他窗口修改，请刷新后重试";
  // Values that are not whole numbers count as 0 on either side. That is why a sent 1.0 conflicts
  // with a stored 1, yet fits a record whose version also reads as 0.
  struct Case {
    std::optional<json> stored;  // the stored record's version member (nullopt: no record)
    json sent;                   // null: no version sent
    std::string expected;
  } cases[] = {
      {std::nullopt, nullptr, "1"},
      {std::nullopt, 0, "1"},
      {std::nullopt, 1, kConflict},
      {1, 1, "2"},
      {2, 1, kConflict},
      {1, 1.0, kConflict},             // a fraction reads as 0
      {json(nullptr), 1.0, "1"},       // and so does a stored null
      {1, "1", kConflict},             // a text reads as 0
      {"7", 0, "1"},
      {-5, -5, "-4"},
      {json(std::uint64_t{1} << 63), 0, "1"},  // above the int64 range: 0
      {kMax, kMax, kConflict},         // the next version would not fit
  };
  for (const auto& c : cases) {
    json stored = json::object();
    // A null in the table leaves the member out, so json(nullptr) stands for a record without a
    // version, unlike nullopt, which stands for no record.
    if (c.stored && !c.stored->is_null()) stored["version"] = *c.stored;
    json payload = json::object();
    // The same for the payload: null sends no version at all, which counts as 0.
    if (!c.sent.is_null()) payload["version"] = c.sent;
    // A null pointer tells the check that nothing is stored yet.
    auto r = rental::check_rental_version(c.stored ? &stored : nullptr, payload);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expected) << (c.stored ? c.stored->dump() : "none") << " / " << c.sent;
  }
}

// Active schedules hold their device for their days; away ones also have it out of the house. Each
// away status is active too, while pending, reserved and paid are active without being away. The
// text has to match exactly: " shipped" with a blank is neither, and so is a number.
TEST(RentalRules, StatusSets) {
  struct Case {
    json status;
    bool active, away;
  } cases[] = {{"pending", true, false},  {"reserved", true, false},  {"paid", true, false},
               {"shipped", true, true},   {"in_use", true, true},     {"returning", true, true},
               {"returned", false, false}, {"completed", false, false}, {"cancelled", false, false},
               {" shipped", false, false}, {"", false, false},         {3, false, false}};
  for (const auto& c : cases) {
    json record = {{"status", c.status}};
    EXPECT_EQ(rental::rental_is_active(record), c.active) << c.status;
    EXPECT_EQ(rental::rental_is_away(record), c.away) << c.status;
  }
}

// A demo shop with rental mode on, two ready devices and open orders.
class Rentals : public ::testing::Test {
 protected:
  // The shop comes with rental mode on, since the saves under test are refused without it. Three
  // orders let one test hold several schedules at once.
  void SetUp() override {
    shop("demo-1");
    device("d1", "CAM-1");
    device("d2", "CAM-2");
    for (std::string id : {"O-1", "O-2", "O-3"}) order(id);
  }

  // Switches the mode on through the real action, not by a direct write, so each call also leaves
  // an audit row that the tests may count.
  void shop(const std::string& id, const std::string& mode = "demo") {
    env.seed_shop(id, mode);
    auto r = env.call("rental_settings_save", {{"accountId", id}, {"enabled", true}});
    ASSERT_TRUE(r) << r.error();
  }
  // Writes the record past the action's checks, so a test can start from any status. Tests call it
  // again with the same id to change a stored device, for example to put d1 into maintenance.
  void device(const std::string& id, const std::string& serial, const std::string& status = "ready",
              const std::string& shop_id = "demo-1") {
    env.put("rentalDevices", shop_id, id,
            {{"id", id}, {"accountId", shop_id}, {"name", "相机"}, {"serialNumber", serial}, {"status", status},
             {"version", 1}});
  }
  // The extra members are merged last and win over the defaults, so {"status", "交易关闭"} turns the
  // open order into a closed one.
  void order(const std::string& id, json extra = json::object(), const std::string& shop_id = "demo-1") {
    json body = {{"id", id}, {"accountId", shop_id}, {"status", "待发货"}};
    body.update(extra);
    env.put("orders", shop_id, id, body);
  }
  // A stored schedule, written directly.
  void stored(const std::string& order_id, const std::string& status, const std::string& ship,
              const std::string& back, json devices = json::array({"d1"}), const std::string& shop_id = "demo-1") {
    // No rule is checked here, so a test can store what a save would refuse, such as an unknown
    // status or a return far in the past. The rental days equal the shipping and return days, and
    // version 1 means that the next save has to send 1.
    env.put("rentals", shop_id, order_id,
            {{"id", order_id},
             {"orderId", order_id},
             {"accountId", shop_id},
             {"deviceIds", devices},
             {"shipOutDate", ship},
             {"rentalStartDate", ship},
             {"rentalEndDate", back},
             {"returnToWarehouseDate", back},
             {"status", status},
             {"version", 1}});
  }
  // The payload for a first save: it carries no version. Tests that change a stored schedule add
  // the version themselves. The days are the same as in stored(), so such a save changes no dates
  // unless a test asks for it.
  json schedule(const std::string& order_id, const std::string& status, const std::string& ship,
                const std::string& back, json devices = json::array({"d1"})) {
    return {{"accountId", "demo-1"}, {"orderId", order_id},     {"deviceIds", devices},
            {"shipOutDate", ship},   {"rentalStartDate", ship}, {"rentalEndDate", back},
            {"returnToWarehouseDate", back}, {"status", status}, {"note", ""}};
  }
  // Removes the schedules and leaves shops, devices and orders, so a table of cases can reuse
  // them.
  void clear_rentals() {
    env.with_db([](Db& db) {
      if (auto st = db.exec("DELETE FROM records WHERE kind='rentals'"); !st) throw std::runtime_error(st.error());
      // with_db hands back what the callback returns, so the callback needs some value even though
      // nobody reads it.
      return 0;
    });
  }
  // For saves that have to be refused; gives back the message to compare.
  std::string save_error(json payload) { return env.error("rental_save", std::move(payload)); }

  DeskEnv env;
};

// Without rental mode the device and schedule actions are refused, while the switch itself must
// stay reachable, or a shop could never turn the mode on.
TEST_F(Rentals, RentalModeGatesEveryActionButItsOwnSwitch) {
  env.seed_shop("demo-2");
  // The payload lacks nearly everything and still gets the mode message, so the mode is checked
  // before the other fields.
  EXPECT_EQ(save_error({{"accountId", "demo-2"}}), kOff);
  // Just a JSON boolean is accepted. Reading 1 or "true" as yes would let a wrongly built form
  // switch the mode.
  for (json enabled : {json(1), json("true"), json(nullptr)}) {
    EXPECT_EQ(env.error("rental_settings_save", {{"accountId", "demo-2"}, {"enabled", enabled}}),
              "请选择是否开启租赁模式");
  }
  // A stored mode that is not JSON true counts as off.
  for (json enabled : {json(1), json("true"), json(false)}) {
    // Written directly, because the action refuses to store values such as 1 or "true".
    env.put("rentalSettings", "demo-2", "demo-2", {{"id", "demo-2"}, {"accountId", "demo-2"}, {"enabled", enabled}});
    EXPECT_EQ(env.error("rental_device_save", {{"accountId", "demo-2"}}), kOff) << enabled;
  }
  auto off = env.call("rental_settings_save", {{"accountId", "demo-1"}, {"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, (json{{"id", "demo-1"}, {"accountId", "demo-1"}, {"enabled", false}}));
  // The payload is otherwise valid, so the refusal comes from the mode that was just switched off.
  EXPECT_EQ(save_error(schedule("O-1", "pending", "2090-01-01", "2090-01-02")), kOff);
  // Switching off keeps the book.
  EXPECT_EQ(env.list("rentalDevices").size(), 2u);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='租赁模式' AND detail='已关闭，设备和排期保留'"), 1);
  // The one row is from SetUp. The refused calls and the direct writes for demo-2 must not add
  // any.
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='租赁模式' AND detail='已开启'"), 1);
}

// Follows one schedule through its first two saves: trimmed values, no unknown members, version 1,
// then 2.
TEST_F(Rentals, FirstSaveStoresVersionOneAndTheAuditRow) {
  json payload = schedule("O-1", "reserved", " 2090-01-01 ", "2090-01-05");
  payload["note"] = "  含电池  ";
  payload["extra"] = "ignored";
  auto r = env.call("rental_save", payload);
  ASSERT_TRUE(r) << r.error();
  // The payload has no version and nothing is stored, so counting starts at 1.
  EXPECT_EQ((*r)["version"], 1);
  EXPECT_EQ((*r)["shipOutDate"], "2090-01-01");
  EXPECT_EQ((*r)["note"], "含电池");
  // The record is built from known fields, so other members of the payload do not reach the store.
  EXPECT_FALSE(r->contains("extra"));
  EXPECT_FALSE(r->contains("closedAt"));
  // The reply equals the stored record, so a window can go on editing from the reply without
  // reading again.
  EXPECT_EQ(*env.find("rentals", "demo-1", "O-1"), *r);
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='保存租赁排期' AND detail='订单 O-1 · reserved'"), 1);

  // The next save must send version 1 back; sending it again then fails.
  payload["version"] = 1;
  auto second = env.call("rental_save", payload);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["version"], 2);
  // The payload still says version 1 while the store is at 2, as in a second window with an old
  // form.
  EXPECT_EQ(save_error(payload), "记录已被其他窗口修改，请刷新后重试");
}

// Each case spoils a valid payload in one place and expects the message for that place.
TEST_F(Rentals, PayloadChecksInOrder) {
  // A null change erases the member, so those cases test a missing field and not a JSON null.
  auto with = [&](json changes) {
    json p = schedule("O-1", "pending", "2090-01-01", "2090-01-03");
    for (auto& [k, v] : changes.items()) {
      if (v.is_null())
        p.erase(k);
      else
        p[k] = v;
    }
    return p;
  };
  // Stored ahead for the last cases: a device that cannot be booked and an order that is closed.
  device("d3", "CAM-3", "maintenance");
  order("O-closed", {{"status", "交易关闭"}});
  json many = json::array();
  // 51 ids are one above the limit of 50. None of these devices exists, yet the count message is
  // expected, so the count is checked before any lookup.
  for (int i = 0; i < 51; ++i) many.push_back("x" + std::to_string(i));
  // One byte above the limit of 3000; the accepted counterpart follows at the end of the test.
  std::string long_note(3001, 'n');
  struct Case {
    json changes;
    std::string error;
  } cases[] = {
      {{{"orderId", "   "}}, "orderId 不能为空且不能超过 160 字节"},
      {{{"orderId", "O-none"}}, "请先查询或同步该店铺的Pellow订单"},
      // A version of a schedule not stored: deleted since the form read it.
      {{{"version", 3}}, "记录已被其他窗口删除"},
      {{{"status", nullptr}}, "status 不能为空且不能超过 30 字节"},
      {{{"status", "returned"}}, kTransition},  // a new schedule never starts finished
      {{{"status", "unknown"}}, kTransition},
      {{{"deviceIds", nullptr}}, "请选择设备"},
      {{{"deviceIds", "d1"}}, "请选择设备"},
      {{{"deviceIds", json::array()}}, "请选择 1–50 台设备"},
      {{{"deviceIds", many}}, "请选择 1–50 台设备"},
      {{{"deviceIds", {"d1", 2}}}, "设备编号无效"},
      {{{"deviceIds", {"d1", "d1"}}}, "不能重复选择同一台设备"},
      {{{"deviceIds", {"d1", "nope"}}}, "记录不存在"},
      {{{"rentalEndDate", "2090-02-30"}}, "日期无效，年份需在 2000–9999 之间"},
      {{{"returnToWarehouseDate", nullptr}}, "returnToWarehouseDate 不能为空且不能超过 10 字节"},
      {{{"rentalStartDate", "2089-12-31"}}, "日期顺序应为：发出 ≤ 起租 ≤ 止租 ≤ 回库"},
      {{{"note", long_note}}, "备注不能超过 3000 字节"},
      {{{"orderId", "O-closed"}}, "已关闭的Pellow订单不能安排或延长租赁，请处理现有租赁记录"},
      {{{"deviceIds", {"d1", "d3"}}}, "设备 CAM-3 处于维修或停用状态"},
  };
  // Since each save is refused, nothing gets stored and each case remains a first save without a
  // version.
  for (const auto& c : cases) EXPECT_EQ(save_error(with(c.changes)), c.error) << c.changes;
  EXPECT_TRUE(env.list("rentals").empty());
  // A refused save must leave no trace in the audit either.
  EXPECT_EQ(env.count("SELECT count(*) FROM audit WHERE action='保存租赁排期'"), 0);

  std::string note(3000, 'n');
  // 3003 bytes are sent, but three of them are outer blanks. The limit applies after trimming, so
  // exactly 3000 are left and the note passes.
  EXPECT_TRUE(env.call("rental_save", with({{"note", "  " + note + " "}})));
}

// Tries each start with each target, 11 × 9 = 99 pairs, so a change to the table cannot slip
// through in a pair nobody thought of.
TEST_F(Rentals, StatusTransitionsFollowTheTable) {
  const std::vector<std::string> all = {"pending",  "reserved", "paid",     "shipped",  "in_use",
                                        "returning", "returned", "completed", "cancelled"};
  // The key is the stored status and the empty key means no schedule yet. Before shipping
  // everything is open; once shipped, a schedule can move among the away statuses or finish but
  // not be cancelled. Completed, cancelled and the unknown "lost" lead nowhere, not even to
  // themselves.
  const std::map<std::string, std::vector<std::string>> allowed = {
      {"", {"pending", "reserved", "paid", "shipped", "in_use", "returning"}},
      {"pending", all},
      {"reserved", all},
      {"paid", all},
      {"shipped", {"shipped", "in_use", "returning", "returned", "completed"}},
      {"in_use", {"shipped", "in_use", "returning", "returned", "completed"}},
      {"returning", {"shipped", "in_use", "returning", "returned", "completed"}},
      {"returned", {"returned", "completed"}},
      {"completed", {}},
      {"cancelled", {}},
      {"lost", {}},
  };
  for (const auto& [from, targets] : allowed) {
    for (const auto& to : all) {
      // An allowed pair leaves its schedule behind, which would be the wrong start for the next
      // pair.
      clear_rentals();
      // Device and days equal the stored ones, so the locks on devices and dates stay out of the
      // way and the status alone decides.
      json payload = schedule("O-1", to, "2090-03-01", "2090-03-04");
      if (!from.empty()) {
        stored("O-1", from, "2090-03-01", "2090-03-04");
        // Sent just when something is stored; with no record behind it, a version would be refused
        // as belonging to a deleted schedule.
        payload["version"] = 1;
      }
      const bool expected = std::find(targets.begin(), targets.end(), to) != targets.end();
      auto r = env.call("rental_save", payload);
      EXPECT_EQ(r.has_value(), expected) << from << " -> " << to << ": " << (r ? "" : r.error());
      // The check on r comes first because a saved result has no error to read.
      if (!expected && !r) EXPECT_EQ(r.error(), kTransition) << from << " -> " << to;
    }
  }
}

// Once a device is out, the record has to match what was handed over: the same devices, shipping
// day and first rental day, while the later days may be extended. A save that finishes the rental
// may change neither devices nor dates.
TEST_F(Rentals, LocksAfterShippingAndOnFinishing) {
  const std::string kDevices = "发出后或结束时不能更换设备，请保留原设备";
  const std::string kShipped = "发出后只能调整止租和回库日期";
  const std::string kDates = "结束租赁时请保留排期日期，改期请单独保存";
  // The changes are applied to a payload that otherwise repeats the stored schedule, so each case
  // differs from it in the listed members and the status.
  struct Case {
    std::string stored_status;
    std::string status;
    json changes;
    std::string error;  // empty: saved
  } cases[] = {
      {"shipped", "in_use", {{"deviceIds", {"d2"}}}, kDevices},
      {"shipped", "shipped", {{"deviceIds", {"d1", "d2"}}}, kDevices},
      {"paid", "cancelled", {{"deviceIds", {"d2"}}}, kDevices},
      {"in_use", "in_use", {{"shipOutDate", "2090-02-28"}}, kShipped},
      {"in_use", "in_use", {{"rentalStartDate", "2090-03-02"}}, kShipped},
      {"in_use", "returning", {{"rentalEndDate", "2090-03-09"}, {"returnToWarehouseDate", "2090-03-10"}}, ""},
      {"paid", "cancelled", {{"rentalEndDate", "2090-03-03"}}, kDates},
      // Dates are compared as sent: blanks around a finishing date count as a change.
      {"returning", "returned", {{"returnToWarehouseDate", " 2090-03-04"}}, kDates},
      {"paid", "cancelled", json::object(), ""},
      {"paid", "paid", {{"deviceIds", {"d2"}}}, ""},  // before shipping, devices may change
  };
  for (const auto& c : cases) {
    // Puts the schedule back to version 1 and its first days, because the cases that succeed
    // change it.
    stored("O-1", c.stored_status, "2090-03-01", "2090-03-04");
    json payload = schedule("O-1", c.status, "2090-03-01", "2090-03-04");
    payload["version"] = 1;
    for (auto& [k, v] : c.changes.items()) payload[k] = v;
    auto r = env.call("rental_save", payload);
    // A saved case gives an empty text, which matches the empty error in the table.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.stored_status << " -> " << c.status << " " << c.changes;
  }
}

// A closed order or a device in repair stops new plans but must not stop a return, or the shop
// could not record that a device came back.
TEST_F(Rentals, FinishingSkipsOrderAndDeviceChecksAndKeepsClosedAt) {
  stored("O-1", "paid", "2090-03-01", "2090-03-04");
  // From here on the order is closed and, one line below, d1 is in maintenance. The expected
  // message is about the order, so that check comes before the one on the device.
  order("O-1", {{"status", "交易关闭"}});
  device("d1", "CAM-1", "maintenance");
  // The lambda is called on the spot; it adds the version to the payload inside the expression.
  EXPECT_EQ(save_error([&] {
              json p = schedule("O-1", "paid", "2090-03-01", "2090-03-04");
              p["version"] = 1;
              return p;
            }()),
            "已关闭的Pellow订单不能安排或延长租赁，请处理现有租赁记录");

  // O-2 uses the same d1, which is in maintenance and still held by O-1 for the same days. The
  // return is accepted all the same, since a finished schedule claims no device.
  stored("O-2", "shipped", "2090-03-01", "2090-03-04");
  json p = schedule("O-2", "returned", "2090-03-01", "2090-03-04");
  p["version"] = 1;
  auto returned = env.call("rental_save", p);
  ASSERT_TRUE(returned) << returned.error();
  // Returning sets closedAt; completedAt waits for the completed status.
  ASSERT_TRUE((*returned)["closedAt"].is_number_integer());
  EXPECT_FALSE(returned->contains("completedAt"));

  p["status"] = "completed";
  // The return raised the version from 1 to 2, so the next step has to send 2.
  p["version"] = 2;
  auto completed = env.call("rental_save", p);
  ASSERT_TRUE(completed) << completed.error();
  // Completing a returned schedule keeps the time of the return and adds its own beside it.
  EXPECT_EQ((*completed)["closedAt"], (*returned)["closedAt"]);
  EXPECT_TRUE((*completed)["completedAt"].is_number_integer());
  p["version"] = 3;
  // The version is right, so the refusal comes from the status: completed is final, even for
  // saving it unchanged.
  EXPECT_EQ(save_error(p), kTransition);
}

// Two schedules of a device clash in three ways: their days overlap, the other one is overdue, or
// both have the device away at once. Both end days count, so a return on 05-03 blocks a shipping
// on 05-03 but not one on 05-04.
TEST_F(Rentals, ConflictsWithOtherActiveSchedules) {
  // The other_ fields describe the stored schedule of O-2, the rest the new one of O-1. In "both
  // away" the days lie a month apart and still clash, because a device cannot be out twice; with
  // the new one merely reserved, the same gap is fine.
  struct Case {
    std::string name;
    std::string other_status, other_ship, other_back;
    std::string status, ship, back;
    std::string error;  // empty: saved
  } cases[] = {
      {"shared last day", "pending", "2090-05-01", "2090-05-03", "reserved", "2090-05-03", "2090-05-05",
       "设备 CAM-1 与订单 O-2 冲突（2090-05-01 至 2090-05-03）"},
      {"next day is free", "pending", "2090-05-01", "2090-05-03", "reserved", "2090-05-04", "2090-05-05", ""},
      {"inside", "paid", "2090-05-01", "2090-05-10", "reserved", "2090-05-03", "2090-05-04",
       "设备 CAM-1 与订单 O-2 冲突（2090-05-01 至 2090-05-10）"},
      {"overdue blocks any day", "shipped", "2001-01-01", "2001-01-02", "reserved", "2090-05-03", "2090-05-05",
       "设备 CAM-1 与订单 O-2 冲突（2001-01-01 至 2001-01-02，逾期未回库）"},
      {"both away", "in_use", "2090-06-01", "2090-06-05", "shipped", "2090-07-01", "2090-07-02",
       "设备 CAM-1 与订单 O-2 冲突（2090-06-01 至 2090-06-05）"},
      {"away other, new only booked", "in_use", "2090-06-01", "2090-06-05", "reserved", "2090-07-01", "2090-07-02",
       ""},
      {"finished other", "returned", "2090-05-01", "2090-05-03", "reserved", "2090-05-02", "2090-05-03", ""},
      {"cancelled other", "cancelled", "2090-05-01", "2090-05-03", "shipped", "2090-05-02", "2090-05-03", ""},
  };
  for (const auto& c : cases) {
    // Removes O-2 and also the O-1 schedule that a successful case has saved, so each case is a
    // first save again.
    clear_rentals();
    stored("O-2", c.other_status, c.other_ship, c.other_back);
    auto r = env.call("rental_save", schedule("O-1", c.status, c.ship, c.back));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  // Another shop's schedule of a device with the same id does not count.
  clear_rentals();
  // Same device id and same days, so without the split by shop this would be a conflict.
  stored("X-1", "pending", "2090-05-01", "2090-05-03", json::array({"d1"}), "demo-other");
  EXPECT_TRUE(env.call("rental_save", schedule("O-1", "reserved", "2090-05-01", "2090-05-03")));
  // The schedule itself is never its own conflict.
  auto again = schedule("O-1", "paid", "2090-05-01", "2090-05-03");
  // The save just above stored version 1. The days stay the same, so comparing the schedule with
  // its own record would report a clash.
  again["version"] = 1;
  EXPECT_TRUE(env.call("rental_save", again));
}

// A live shop takes an order if its seller is the shop's own or is not given as text. The shop's
// id is compared without its "live-" prefix.
TEST_F(Rentals, OnlyTheShopsOwnSellerOrders) {
  shop("live-2001", "live");
  // Both prefixes are dropped here: seller "2001" fits and "live-2001" does not.
  shop("live-live-2001", "live");
  // An empty or missing seller passes, and so does the number 2002, which is not a text and counts
  // as not given. The demo shop accepts a foreign seller.
  struct Case {
    std::string shop;
    json seller;  // null: no sellerId
    bool ok;
  } cases[] = {
      {"live-2001", "2002", false}, {"live-2001", "2001", true},       {"live-2001", nullptr, true},
      {"live-2001", "", true},      {"live-2001", 2002, true},         {"live-live-2001", "2001", true},
      {"live-live-2001", "live-2001", false}, {"demo-1", "2002", true},
  };
  // Gives each case its own order and device, so that schedules saved by earlier cases cannot
  // conflict with it.
  int n = 0;
  for (const auto& c : cases) {
    const std::string order_id = "S-" + std::to_string(n++);
    device("sd-" + order_id, "SN-" + order_id, "ready", c.shop);
    json extra = json::object();
    if (!c.seller.is_null()) extra["sellerId"] = c.seller;
    order(order_id, extra, c.shop);
    json p = schedule(order_id, "reserved", "2090-01-01", "2090-01-02", json::array({"sd-" + order_id}));
    p["accountId"] = c.shop;
    auto r = env.call("rental_save", p);
    // Accepted cases expect an empty text, refused ones the seller message.
    EXPECT_EQ(r ? std::string() : r.error(), c.ok ? "" : "只能为当前店铺的卖家订单安排租赁") << c.shop << " " << c.seller;
  }
}

// The day is worked out from the shifted clock, so a schedule becomes overdue without waiting. The
// same kind of booking passes before the shift and fails after it.
TEST_F(Rentals, TodayFollowsTheShiftedClock) {
  // A schedule that returns "today + 1" is overdue once the clock moves two days on.
  auto today = env.with_db([](Db& db) { return rental::today_utc8(db); });
  ASSERT_TRUE(today) << today.error();
  auto tomorrow = env.with_db([](Db& db) { return rental::utc8_date_at_offset(db, 1); });
  ASSERT_TRUE(tomorrow) << tomorrow.error();
  stored("O-2", "shipped", *today, *tomorrow);
  // O-2 is away but not late, and the new booking is merely reserved for days far ahead, so
  // nothing clashes yet.
  EXPECT_TRUE(env.call("rental_save", schedule("O-1", "reserved", "2090-01-01", "2090-01-02")));
  // Two days on, the date is today + 2 and the return was due on today + 1, so O-2 is one day
  // late.
  set_clock_offset_ms(2 * 86'400'000LL);
  auto later = env.with_db([](Db& db) { return rental::today_utc8(db); });
  // O-1 now holds the same days as well, yet the expected message names the overdue O-2.
  auto r = env.call("rental_save", schedule("O-3", "reserved", "2090-01-01", "2090-01-02"));
  // Set back before the assertions, because a failed ASSERT returns at once and would leave the
  // shifted clock to the tests that follow.
  set_clock_offset_ms(0);
  ASSERT_TRUE(later);
  // Dates written as YYYY-MM-DD sort as text in calendar order, so the strings can be compared
  // directly.
  EXPECT_GT(*later, *tomorrow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "设备 CAM-1 与订单 O-2 冲突（" + *today + " 至 " + *tomorrow + "，逾期未回库）");
}

}  // namespace
}  // namespace tandrel
