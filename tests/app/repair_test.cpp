// Start-up repair of empty image fields from cached marketplace payloads.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/startup.hpp"
#include "support/desk_env.hpp"

using namespace tandrel;

namespace {

json J(const char* text) { return json::parse(text); }

class RepairTest : public ::testing::Test {
 protected:
  RepairTest() : dir_(tandrel::testing::make_temp_dir()) {
    auto db = open_store(dir_ + "/assistant.sqlite3");
    if (!db) throw std::runtime_error(db.error());
    db_ = std::move(*db);
  }
  ~RepairTest() override {
    db_ = Db();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void put(std::string_view kind, std::string_view account, std::string_view id, const json& body) {
    ASSERT_TRUE(put_record(db_, kind, account, id, body).has_value());
  }
  void put_text(std::string_view kind, std::string_view account, std::string_view id, std::string_view text) {
    auto st = db_.prepare("INSERT INTO records VALUES(?1,?2,?3,?4)");
    ASSERT_TRUE(st->bind(1, kind).bind(2, account).bind(3, id).bind(4, text).run().has_value());
  }
  json get(std::string_view kind, std::string_view account, std::string_view id) {
    return *get_record(db_, kind, account, id);
  }

  std::string dir_;
  Db db_;
};

const char* kImg = "https://img.pellowcdn.example/a.jpg";
const char* kPic = "https://pic.pellowcdn.example/s.jpg";

TEST_F(RepairTest, FillsOnlyEmptyImageFields) {
  put("sync_payloads", "live-1", "items",
      J(R"({"itemCards":[{"itemId":"i1","mainPic":"//img.pellowcdn.example/a.jpg"},
                         {"itemId":"i2","mainPic":"//img.pellowcdn.example/a.jpg"},
                         {"itemId":"i3","mainPic":"//img.pellowcdn.example/a.jpg"},
                         {"itemId":"i4"}]})"));
  put("items", "live-1", "i1", {{"id", "i1"}, {"title", "保留"}});
  put("items", "live-1", "i2", {{"id", "i2"}, {"imageUrl", "https://img.pellowcdn.example/own.jpg"}});
  put("items", "live-1", "i3", {{"id", "i3"}, {"imageUrl", 5}});
  put("items", "live-1", "i4", {{"id", "i4"}, {"imageUrl", ""}});

  put("sync_payloads", "live-1", "sessions",
      J(R"({"sessionList":[{"session":{"sessionId":"s1","itemInfo":{"itemId":"i5","picUrl":"//pic.pellowcdn.example/s.jpg"}}},
                           {"session":{"sessionId":"s2","itemInfo":{"itemId":"i6","picUrl":"//pic.pellowcdn.example/s.jpg"}}}]})"));
  put("sessions", "live-1", "s1", {{"id", "s1"}, {"itemImageUrl", "https://pic.pellowcdn.example/own.jpg"}});
  put("items", "live-1", "i5", {{"id", "i5"}, {"imageUrl", nullptr}});
  // s2 is not stored; its linked item is still repaired.
  put("items", "live-1", "i6", {{"id", "i6"}});

  put_text("sync_payloads", "live-2", "items", "{not json");
  put("sync_payloads", "live-3", "items", J(R"({"itemCards":[{"title":"no id"}]})"));

  ASSERT_TRUE(repair_payload_images(db_).has_value());
  EXPECT_EQ(get("items", "live-1", "i1"), json({{"id", "i1"}, {"title", "保留"}, {"imageUrl", kImg}}));
  EXPECT_EQ(get("items", "live-1", "i2")["imageUrl"], "https://img.pellowcdn.example/own.jpg");
  EXPECT_EQ(get("items", "live-1", "i3")["imageUrl"], kImg);
  EXPECT_EQ(get("items", "live-1", "i4")["imageUrl"], "");  // the payload has no image for it
  EXPECT_EQ(get("sessions", "live-1", "s1")["itemImageUrl"], "https://pic.pellowcdn.example/own.jpg");
  EXPECT_EQ(get("items", "live-1", "i5")["imageUrl"], kPic);
  EXPECT_EQ(get("items", "live-1", "i6")["imageUrl"], kPic);
  EXPECT_FALSE(find_record(db_, "sessions", "live-1", "s2")->has_value());

  // A second run changes nothing.
  auto before = *list_record_texts(db_, "items");
  ASSERT_TRUE(repair_payload_images(db_).has_value());
  EXPECT_EQ(*list_record_texts(db_, "items"), before);
}

TEST_F(RepairTest, FailedWriteRollsBackEverything) {
  put("sync_payloads", "live-1", "items",
      J(R"({"itemCards":[{"itemId":"i1","mainPic":"//img.pellowcdn.example/a.jpg"},
                         {"itemId":"i2","mainPic":"//img.pellowcdn.example/a.jpg"}]})"));
  put("items", "live-1", "i1", {{"id", "i1"}});
  put("items", "live-1", "i2", {{"id", "i2"}});
  ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse BEFORE UPDATE ON records WHEN old.id='i2' "
                       "BEGIN SELECT RAISE(ABORT,'refused by test'); END")
                  .has_value());
  auto r = repair_payload_images(db_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("refused by test"), std::string::npos);
  EXPECT_FALSE(get("items", "live-1", "i1").contains("imageUrl"));
}

TEST_F(RepairTest, EmptyStoreSucceeds) { EXPECT_TRUE(repair_payload_images(db_).has_value()); }

}  // namespace
