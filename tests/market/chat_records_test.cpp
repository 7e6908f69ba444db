// Chat records without the network: history messages, send bodies and the
// reply check, conversation lists and the paging state.
#include <gtest/gtest.h>

#include "market/chat_connection.hpp"
#include "market/chat_messages.hpp"
#include "market/chat_send.hpp"
#include "market/conversations.hpp"
#include "platform/crypto.hpp"

using namespace tandrel;

namespace {

// Message content arrives as JSON text inside a Base64 string, so tests write the inner document
// plainly and wrap it here.
std::string b64(const json& v) { return crypto::base64_encode(v.dump()); }

// A null read status leaves the field out altogether, which is how the tests produce a message
// without one.
json element(json message, json read_status = json()) {
  json e = {{"message", std::move(message)}};
  if (!read_status.is_null()) e["readStatus"] = read_status;
  return e;
}

// The extra fields are the outer message. Assigning through operator[] creates "content" and
// "custom" when they are absent and keeps what is already there, so a case can put a summary
// beside the encoded data.
json with_inner(const json& inner, json extra = json::object()) {
  extra["messageId"] = "m1";
  extra["content"]["custom"]["data"] = b64(inner);
  return extra;
}

// ---- messages

TEST(ChatMessages, TextRuleTable) {
  struct Case {
    const char* name;
    json message;
    std::string text;
    bool tip;
  };
  // A filled inner text or tip is used directly; otherwise an outer summary or reminder serves,
  // and last the placeholder. An inner text that is present but empty still blocks the tip: that
  // row gets the placeholder although isTip is true.
  const Case cases[] = {
      {"inner text", with_inner({{"text", {{"text", "你好"}}}}), "你好", false},
      {"tip", with_inner({{"tip", {{"tip", "系统提示"}}}}), "系统提示", true},
      {"empty inner text takes the summary",
       with_inner({{"text", {{"text", ""}}}}, {{"content", {{"custom", {{"summary", "摘要"}}}}}}), "摘要", false},
      {"empty inner text does not take the tip",
       with_inner({{"text", {{"text", ""}}}, {"tip", {{"tip", "t"}}}}), "[请在官方聊天查看此消息]", true},
      {"searchable summary", {{"messageId", "m1"}, {"searchableContent", {{"summary", "s2"}}}}, "s2", false},
      {"reminder", {{"messageId", "m1"}, {"extension", {{"reminderContent", "r3"}}}}, "r3", false},
      {"not Base64", {{"messageId", "m1"}, {"content", {{"custom", {{"data", "@@@@"}}}}}}, "[请在官方聊天查看此消息]",
       false},
      {"Base64 of no JSON", {{"messageId", "m1"}, {"content", {{"custom", {{"data", crypto::base64_encode("{x")}}}}}},
       "[请在官方聊天查看此消息]", false},
  };
  for (const Case& c : cases) {
    auto r = parse_im_message(element(c.message), "live-2200", "s1");
    // Content that cannot be decoded is no reason to drop the message; the last two rows must
    // still give a record, with the placeholder as its text.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ((*r)["text"], c.text) << c.name;
    EXPECT_EQ((*r)["isTip"], c.tip) << c.name;
  }
}

TEST(ChatMessages, RecordShapeSenderCardAndImage) {
  // The title is the number 5 on purpose: a value that is not text becomes an empty string, while
  // the description and button beside it are kept. The first picture has no scheme and gains
  // "https:".
  json inner = {{"dxCard", {{"item", {{"main", {{"exContent", {{"title", 5}, {"desc", "d"}, {"button", {{"text", "b"}}}}}}}}}}},
                {"image", {{"pics", {{{"url", "//img.pellowcdn.example/a.jpg"}}, {{"url", "https://x.example/b.jpg"}}}}}}};
  // The time is given as text and must come out as a number. The sender matches the account once
  // "@pellow" and "live-" are removed, as both leave 2200.
  json message = with_inner(inner, {{"sender", {{"uid", "2200@pellow"}}}, {"createAt", "1700000000001"}});
  auto r = parse_im_message(element(message, 1), "live-2200", "s1");
  ASSERT_TRUE(r.has_value());
  // Compared as a whole, so an added or lost field fails the test. The card's texts do not feed
  // the message text, which is why the placeholder appears here.
  const json expected = {{"id", "m1"},
                         {"accountId", "live-2200"},
                         {"sessionId", "s1"},
                         {"source", "im"},
                         {"text", "[请在官方聊天查看此消息]"},
                         {"mine", true},
                         {"time", 1700000000001},
                         {"card", {{"title", ""}, {"description", "d"}, {"button", "b"}}},
                         {"imageUrl", "https://img.pellowcdn.example/a.jpg"},
                         {"isTip", false},
                         {"readStatus", 1}};
  EXPECT_EQ(*r, expected);

  // "mine" has three states: true, false, and null when the sender's id is missing, not text or
  // not made of digits, so that an unknown sender is not taken for the other party.
  struct Sender {
    json uid;
    json mine;
  };
  const Sender senders[] = {{"2200", true}, {"2200@pellow", true}, {"777@pellow", false}, {"22a0", nullptr},
                            {"", nullptr},  {"@pellow", nullptr},  {5, nullptr}};
  for (const Sender& s : senders) {
    // The account prefix is doubled here, yet sender 2200 must still be recognised as the seller,
    // so repeated "live-" prefixes are removed too.
    auto m = parse_im_message(element({{"messageId", "m"}, {"sender", {{"uid", s.uid}}}}), "live-live-2200", "s");
    EXPECT_EQ((*m)["mine"], s.mine) << s.uid.dump();
    EXPECT_EQ((*m)["readStatus"], nullptr);
  }
  // A first picture off the CDN gives no image even when a later one is on it.
  json foreign = with_inner({{"image", {{"pics", {{{"url", "https://x.example/b.jpg"}}, {{"url", "//img.pellowcdn.example/a.jpg"}}}}}}});
  EXPECT_EQ((*parse_im_message(element(foreign), "live-1", "s"))["imageUrl"], "");
}

TEST(ChatMessages, MissingIdsAndTheDecodeLimit) {
  // An absent, an empty and a numeric id are all refused. This is the case where parsing fails as
  // a whole, unlike unreadable content.
  for (json id : {json(), json(""), json(12)}) {
    json m = {{"text", 1}};
    if (!id.is_null()) m["messageId"] = id;
    auto r = parse_im_message(element(m), "live-1", "s");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "消息缺少编号");
  }
  // Exactly 2,000,000 Base64 bytes are decoded; one "=" group more is not.
  std::string doc = json{{"text", {{"text", "ok"}}}}.dump();
  // Base64 turns 3 bytes into 4 characters, so padding the document to 1,500,000 bytes gives
  // exactly 2,000,000 characters with no "=" at the end.
  doc += std::string(1500000 - doc.size(), ' ');  // JSON may end in blanks
  std::string encoded = crypto::base64_encode(doc);
  ASSERT_EQ(encoded.size(), 2000000u);
  EXPECT_EQ(decode_inner_content(encoded)["text"]["text"], "ok");
  // Three more blanks add four characters, 2,000,004 in all. The document is still valid JSON, so
  // the null result comes from the length limit alone.
  EXPECT_TRUE(decode_inner_content(crypto::base64_encode(doc + "   ")).is_null());
}

// ---- send bodies

json conversation() {
  // A conversation that may be replied to; the refusal cases each spoil one thing in it. The
  // seller is 2200 and the buyer 777, and one recipient lacks the suffix on purpose, since both
  // forms are accepted.
  return {{"id", "5001"},          {"accountId", "live-2200"}, {"source", "im"},   {"sessionType", 1},
          {"userType", 0},         {"peerType", 0},           {"buyerId", "777"}, {"cid", "5001@pellow"},
          {"recipients", {"2200", "777@pellow"}}};
}

// Shows which check answers for which defect. The error texts fall into groups: wrong kind of
// conversation, incomplete identity, bad text, and recipients that are missing or do not match.
TEST(ChatSend, RefusalTable) {
  struct Case {
    const char* name;
    std::string account;
    std::function<void(json&)> change;
    std::string text;
    std::string error;
  };
  const std::string system = "通知及系统会话不可回复，请选择普通聊天会话";
  const std::string identity = "会话身份不完整，请更新会话后重试";
  const std::string recipients = "会话收件人不匹配，请先更新会话";
  // Makes a change that overwrites one field. Key and value are captured by copy because the
  // lambda runs later, in the loop; the key points to a string literal, which lives on.
  auto set = [](const char* key, json v) { return [key, v](json& s) { s[key] = v; }; };
  // Types are strict: 1.0 and "1" are refused as session type although they look like 1. Blanks
  // count towards the length, so a blank, 3999 letters and a blank make 4001 characters, and an
  // ideographic space alone is still blank.
  std::vector<Case> cases = {
      {"demo shop", "demo-1", [](json&) {}, "hi", "真实发送需要选择真实账号"},
      {"type as fraction", "live-2200", set("sessionType", 1.0), "hi", system},
      {"type as text", "live-2200", set("sessionType", "1"), "hi", system},
      {"notification", "live-2200", set("notification", true), "hi", system},
      {"other shop", "live-2200", set("accountId", "live-9"), "hi", system},
      {"missing peer type", "live-2200", [](json& s) { s.erase("peerType"); }, "hi", system},
      {"old cache", "live-2200", set("source", "mtop"), "hi", system},
      {"buyer is the seller", "live-2200", set("buyerId", "2200"), "hi", identity},
      {"cid without suffix", "live-2200", set("cid", "5001"), "hi", identity},
      {"letters in id", "live-2200", set("id", "50a1"), "hi", identity},
      {"blank text", "live-2200", [](json&) {}, " \u3000 ", "请输入 1 至 4000 字的消息"},
      {"4001 characters", "live-2200", [](json&) {}, " " + std::string(3999, 'x') + " ", "请输入 1 至 4000 字的消息"},
      {"recipients missing", "live-2200", [](json& s) { s.erase("recipients"); }, "hi", "请先更新会话后再发送"},
      {"three recipients", "live-2200", set("recipients", {"2200", "777", "9"}), "hi", recipients},
      {"seller twice", "live-2200", set("recipients", {"2200", "2200@pellow"}), "hi", recipients},
  };
  for (const Case& c : cases) {
    // Each case starts from a new valid conversation, so changes do not add up and the error
    // belongs to the one defect under test.
    json s = conversation();
    c.change(s);
    auto r = build_text_send_body(c.account, s, c.text, "u");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  std::string longest;
  // This character takes three bytes in UTF-8, so the text is 12,000 bytes long but 4000
  // characters. It passes because the limit counts characters.
  for (int i = 0; i < 4000; ++i) longest += "字";
  EXPECT_TRUE(build_text_send_body("live-2200", conversation(), longest, "u").has_value());
  // A notification flag of false is as good as none; the base conversation has no such field.
  json notification_false = conversation();
  notification_false["notification"] = false;
  EXPECT_TRUE(build_text_send_body("live-2200", notification_false, "hi", "u").has_value());
}

TEST(ChatSend, BodyAndImageContent) {
  // Leading blanks and the line break must reach the encoded text unchanged; nothing is trimmed
  // before sending.
  auto body = build_text_send_body("live-2200", conversation(), " 你好\n", "-1-req");
  ASSERT_TRUE(body.has_value());
  // The inner document is compact JSON with sorted keys, encoded as Base64. Its contentType 1 is
  // separate from the outer 101, which stays the same for images.
  const std::string data = crypto::base64_encode(R"({"contentType":1,"text":{"text":" 你好\n"}})");
  // The body is an array of two parts, the message and its receivers. The receivers keep their
  // stored order and "2200" gains its suffix, so both go out in the same form.
  const json expected = json::array(
      {{{"uuid", "-1-req"},
        {"cid", "5001@pellow"},
        {"conversationType", 1},
        {"content", {{"contentType", 101}, {"custom", {{"type", 1}, {"data", data}}}}},
        {"redPointPolicy", 0},
        {"extension", {{"extJson", "{}"}}},
        {"ctx", {{"appVersion", "1.0"}, {"platform", "web"}}},
        {"mtags", json::object()},
        {"msgReadStatusSetting", 1}},
       {{"actualReceivers", {"2200@pellow", "777@pellow"}}}});
  EXPECT_EQ(*body, expected);

  // build_image_content rewrites the body in place, so it works on a copy and the text body stays
  // available for the comparisons below.
  json image_body = *body;
  // Tries both ends of the allowed range at once, width 20000 and height 1.
  ASSERT_TRUE(build_image_content(image_body, {{"url", "//img.pellowcdn.example/p.png"}, {"width", 20000}, {"height", 1}}));
  EXPECT_EQ(image_body[0]["content"]["contentType"], 101);
  EXPECT_EQ(image_body[0]["content"]["custom"]["type"], 1);
  // Inside the encoded data the contentType becomes 2 and the address gains "https:", while the
  // outer envelope keeps 101 and type 1.
  EXPECT_EQ(*crypto::base64_decode(image_body[0]["content"]["custom"]["data"].get<std::string>()),
            R"({"contentType":2,"image":{"pics":[{"height":1,"type":0,"url":"https://img.pellowcdn.example/p.png","width":20000}],"summary":""}})");

  // Sizes must be integers from 1 to 20000: 0 and 20001 are just outside, and 1280.0 and "5" have
  // the wrong JSON type. An address on another host or a value that is not an object is refused
  // too.
  const json bad[] = {{{"url", "//img.pellowcdn.example/p.png"}, {"width", 0}, {"height", 5}},
                      {{"url", "//img.pellowcdn.example/p.png"}, {"width", 20001}, {"height", 5}},
                      {{"url", "//img.pellowcdn.example/p.png"}, {"width", 1280.0}, {"height", 5}},
                      {{"url", "//img.pellowcdn.example/p.png"}, {"width", "5"}, {"height", 5}},
                      {{"url", "https://elsewhere.example/p.png"}, {"width", 5}, {"height", 5}},
                      json("not an object")};
  for (const json& image : bad) {
    json untouched = *body;
    auto st = build_image_content(untouched, image);
    ASSERT_FALSE(st.has_value()) << image.dump();
    EXPECT_EQ(st.error(), "图片信息无效，请重新选择图片");
    // A refused image must leave the body exactly as it was, so the checks have to come before the
    // first write.
    EXPECT_EQ(untouched, *body);
  }
  // An existing suffix is not added twice. An entry that is not text counts as empty and becomes a
  // bare "@pellow", so the list keeps its length.
  EXPECT_EQ(with_im_suffix(json::array({"123", "123@pellow", 5})),
            (std::vector<std::string>{"123@pellow", "123@pellow", "@pellow"}));
  // Two empty lists match, so a caller that needs recipients has to check for emptiness itself.
  EXPECT_TRUE(ids_match_without_im_suffix({}, json::array()));
  // An empty string counts as not numeric, while "0" is a valid id.
  EXPECT_TRUE(any_non_numeric_id({"12", ""}));
  EXPECT_FALSE(any_non_numeric_id({"12", "0"}));
}

// ---- conversations

json single(const std::string& cid, json extra_uc = json::object(), json ext = json::object()) {
  // One visible conversation between 111 and 222. The message time is 0 by default, which makes
  // the record fall back to modifyTime, 1000.
  json uc = {{"visible", 1},
             {"redPoint", 2},
             {"modifyTime", 1000},
             {"topRank", 3},
             {"lastMessage", {{"message", {{"messageId", "lm"}, {"createAt", 0}, {"content", {{"custom", {{"summary", "预览"}}}}}}}}},
             {"singleChatConversation",
              {{"cid", cid}, {"pairFirst", "111@pellow"}, {"pairSecond", "222@pellow"}, {"extension", ext}}}};
  // update() replaces top-level keys as a whole and does not merge deeper, so passing a new
  // lastMessage discards the default message with its id and summary.
  uc.update(extra_uc);
  return {{"type", 1}, {"singleChatUserConversation", uc}};
}

TEST(Conversations, RecordFromOneElement) {
  // extUserId is empty, so the buyer must come from the pair: the seller is 111, which leaves 222.
  // The peer type is given as text and the item id as a number, to test conversion in both
  // directions.
  json ext = {{"ownerUserId", "111"}, {"extUserId", ""},      {"ownerUserType", 9}, {"extUserType", "3"},
              {"itemId", 42},         {"itemTitle", "相机"},  {"itemSellerId", "111"}, {"orderId", "o1"},
              {"title", "买家甲"},     {"itemMainPic", "//img.pellowcdn.example/i.jpg"}};
  auto list = parse_conversations("live-111", {{"userConvs", {single("9001@pellow", json::object(), ext)}}});
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  json r = (*list)[0];
  EXPECT_GT(r["syncedAt"].get<std::int64_t>(), 0);
  // The sync time comes from the clock, so it is checked for being positive and then removed; the
  // rest can be compared as a whole.
  r.erase("syncedAt");
  // "cid" keeps the suffix while "id" drops it. Both times are 1000 from modifyTime because
  // createAt is 0, and fields without a source become empty strings instead of being left out.
  const json expected = {{"accountId", "live-111"},  {"avatarUrl", ""},        {"buyer", "买家甲"},
                         {"buyerId", "222"},         {"cid", "9001@pellow"},   {"id", "9001"},
                         {"itemId", "42"},           {"itemImageUrl", "https://img.pellowcdn.example/i.jpg"},
                         {"itemTitle", "相机"},      {"lastMessageId", "lm"},  {"lastText", "预览"},
                         {"notification", false},    {"orderId", "o1"},        {"peerType", 3},
                         {"recipients", {"111@pellow", "222@pellow"}},         {"sellerId", "111"},
                         {"sessionType", 1},         {"sortTime", 1000},       {"source", "im"},
                         {"time", 1000},             {"topRank", 3},           {"tradeStatus", ""},
                         {"tradeStyle", ""},         {"unread", 2},            {"userType", 0}};
  EXPECT_EQ(r, expected);
}

TEST(Conversations, ElementTable) {
  // Builds a group conversation. "visible" is the text "1", so these cases also show that text is
  // accepted there, and the last message has both a summary and a card title.
  auto group = [](json biz, std::string title) {
    json data = b64({{"dxCard", {{"item", {{"main", {{"exContent", {{"title", "卡片标题"}}}}}}}}}});
    return json{{"type", 2},
                {"groupChatUserConversation",
                 {{"visible", "1"},
                  {"redPoint", 5},
                  {"lastMessage", {{"message", {{"content", {{"custom", {{"summary", "s"}, {"data", data}}}}}}}}},
                  {"groupChatConversation", {{"cid", "g1"}, {"bizType", biz}, {"extension", {{"title", title}}}}}}}};
  };
  auto run = [](json element) { return parse_conversations("live-111", {{"userConvs", {element}}}); };

  // The text "53" with the title 全部 marks the notification entry. It gets a fixed name, its unread
  // count of 5 is cut to 1, and the card title is preferred to the summary "s".
  auto notice = run(group("53", "全部"));
  ASSERT_EQ(notice->size(), 1u);
  EXPECT_EQ((*notice)[0]["buyer"], "通知消息");
  EXPECT_EQ((*notice)[0]["notification"], true);
  EXPECT_EQ((*notice)[0]["unread"], 1);
  EXPECT_EQ((*notice)[0]["userType"], 2);
  EXPECT_EQ((*notice)[0]["lastText"], "卡片标题");
  // With the same type but another title the element is left out without an error.
  EXPECT_TRUE(run(group("53", "其他"))->empty());
  // The number 53 is not the text "53": it gives an ordinary conversation, and the value becomes
  // its session type.
  auto ordinary = run(group(53, "其他"));
  ASSERT_EQ(ordinary->size(), 1u);
  EXPECT_EQ((*ordinary)[0]["notification"], false);
  EXPECT_EQ((*ordinary)[0]["sessionType"], 53);
  EXPECT_EQ((*run(group(7, "x")))[0]["sessionType"], 7);
  // A lone sign is no number, so the session type falls back to 1.
  EXPECT_EQ((*run(group("+", "x")))[0]["sessionType"], 1);

  // Visibility is checked before the id, so a hidden element with an empty cid is skipped without
  // an error. The boolean true does not count as visible; 1 does.
  EXPECT_TRUE(run(single("", {{"visible", 0}}))->empty());
  EXPECT_TRUE(run(single("", {{"visible", true}}))->empty());
  // A visible element without an id fails the whole list rather than being skipped.
  EXPECT_EQ(run(single("", {{"visible", 1}})).error(), "会话缺少编号");
  // A conversation without a last message is skipped, but one whose type has no matching container
  // is an error, so an unknown structure does not pass for an empty list.
  EXPECT_TRUE(run(single("c1", {{"lastMessage", nullptr}}))->empty());
  EXPECT_EQ(run({{"type", 1}}).error(), "会话类型待适配，已保留本地缓存");
  // A usable message time, even as text, takes precedence over modifyTime, which is 1000 here.
  EXPECT_EQ(run(single("77", {{"lastMessage", {{"message", {{"createAt", "55"}}}}}}))->at(0)["time"], 55);
  EXPECT_EQ((*run(single("77")))[0]["id"], "77");
  // The list itself must be an array. An empty array is a valid answer with no conversations,
  // while any other type is an error.
  EXPECT_EQ(parse_conversations("live-1", {{"userConvs", "x"}}).error(), "最近会话结构待适配，已保留本地缓存");
  EXPECT_TRUE(parse_conversations("live-1", {{"userConvs", json::array()}})->empty());
}

TEST(Conversations, PagingTable) {
  // read_page_state
  struct ReadCase {
    // "sent" is the cursor of the request that brought this body. The new cursor is judged against
    // it.
    json body;
    std::int64_t sent;
    Result<std::int64_t> cursor;
  };
  // While more pages remain, the cursor must be positive and below the one sent: 499 after 500 is
  // progress, 500 again would repeat the page forever. 12.0 is not an integer and fails the same
  // way. On the last page the cursor is not checked, and a missing one reads as 0.
  const ReadCase reads[] = {
      {{{"hasMore", true}, {"nextCursor", "500"}}, kNewestCursor, std::int64_t{500}},
      {{{"hasMore", true}, {"nextCursor", 499}}, 500, std::int64_t{499}},
      {{{"hasMore", true}, {"nextCursor", "500"}}, 500, fail("分页游标未前进，请重试更新")},
      {{{"hasMore", true}, {"nextCursor", 0}}, 500, fail("分页游标未前进，请重试更新")},
      {{{"hasMore", true}, {"nextCursor", 12.0}}, 500, fail("分页游标未前进，请重试更新")},
      {{{"hasMore", false}}, 500, std::int64_t{0}},
      {{{"hasMore", false}, {"nextCursor", "9999999"}}, 500, std::int64_t{9999999}},
      {{{"hasMore", "true"}, {"nextCursor", "1"}}, 500, fail("分页状态缺失，请重试更新")},
      {{{"nextCursor", "1"}}, 500, fail("分页状态缺失，请重试更新")},
  };
  for (const ReadCase& c : reads) {
    auto r = read_page_state(c.body, {}, c.sent);
    if (c.cursor) {
      ASSERT_TRUE(r.has_value()) << c.body.dump();
      EXPECT_EQ(r->next_cursor, *c.cursor) << c.body.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << c.body.dump();
      EXPECT_EQ(r.error(), c.cursor.error()) << c.body.dump();
    }
  }

  // stored_page_cursor with the older flag
  struct StoredCase {
    json page;
    // An outer failure means an unusable cursor. An empty inner optional is a success that says
    // there are no older pages to fetch.
    Result<std::optional<std::int64_t>> cursor;
  };
  const std::string invalid = "分页游标无效，请先更新";
  // A stored cursor must be text from 1 to 9007199254740990; the number 500 and the newest cursor
  // itself are refused. With hasMore false the cursor is not read, so garbage does no harm, and
  // without hasMore it is still used.
  const StoredCase stored[] = {
      {json(), std::optional<std::int64_t>(kNewestCursor)},
      {{{"hasMore", false}, {"nextCursor", "garbage"}}, std::optional<std::int64_t>()},
      {{{"hasMore", true}, {"nextCursor", "500"}}, std::optional<std::int64_t>(500)},
      {{{"nextCursor", "+500"}}, std::optional<std::int64_t>(500)},
      {{{"hasMore", true}, {"nextCursor", "9007199254740990"}}, std::optional<std::int64_t>(9007199254740990)},
      {{{"hasMore", true}, {"nextCursor", 500}}, fail(invalid)},
      {{{"hasMore", true}, {"nextCursor", "0"}}, fail(invalid)},
      {{{"hasMore", true}, {"nextCursor", "-5"}}, fail(invalid)},
      {{{"hasMore", true}, {"nextCursor", "9007199254740991"}}, fail(invalid)},
      {{{"hasMore", true}, {"nextCursor", ""}}, fail(invalid)},
      {{{"hasMore", true}}, fail(invalid)},
  };
  for (const StoredCase& c : stored) {
    json record = json::object();
    // A null page stands for a record that has no paging state yet, so the key is left out.
    if (!c.page.is_null()) record["messagePage"] = c.page;
    auto r = stored_page_cursor(record, "messagePage", true);
    if (c.cursor) {
      ASSERT_TRUE(r.has_value()) << c.page.dump();
      EXPECT_EQ(*r, *c.cursor) << c.page.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << c.page.dump();
      EXPECT_EQ(r.error(), invalid);
    }
    // Without the older flag the answer is the newest cursor whatever is stored, so a refresh
    // works even when the saved state is invalid.
    EXPECT_EQ(*stored_page_cursor(record, "messagePage", false), std::optional<std::int64_t>(kNewestCursor));
  }

  // store_page_state never overwrites on a refresh
  json record = {{"sessionPage", {{"hasMore", true}, {"nextCursor", "500"}}}};
  // The last two arguments are hasMore and the older flag. A refresh keeps the saved position,
  // since otherwise the reader would lose the place reached in older pages; loading an older page
  // replaces it.
  store_page_state(record, "sessionPage", 42, false, false);
  EXPECT_EQ(record["sessionPage"], json({{"hasMore", true}, {"nextCursor", "500"}}));
  store_page_state(record, "sessionPage", 42, false, true);
  EXPECT_EQ(record["sessionPage"], json({{"hasMore", false}, {"nextCursor", "42"}}));
  // A null page counts as no state, so here even a refresh writes one. The cursor is saved as
  // text, the form stored_page_cursor requires.
  json empty = {{"sessionPage", nullptr}};
  store_page_state(empty, "sessionPage", kNewestCursor, true, false);
  EXPECT_EQ(empty["sessionPage"]["nextCursor"], "9007199254740991");

  json ids = {{"recent", {"a", 5, "b"}}};
  // New ids are appended in order and known ones keep their place: "b" and "a" are already there
  // and "c" is added once. Records without an id count as an empty id, also added once, and the
  // stored number 5 is left alone.
  merge_recent_ids(ids, "recent", {{{"id", "b"}}, {{"id", "c"}}, {{"id", "c"}}, {{"id", "a"}}, {{"x", 1}}, {{"x", 2}}});
  EXPECT_EQ(ids["recent"], json({"a", 5, "b", "c", ""}));
}

}  // namespace
