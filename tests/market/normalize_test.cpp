// Path functions, amounts, image addresses, list and order normalisation.
#include <gtest/gtest.h>

#include "market/normalize.hpp"

using namespace tandrel;

namespace {
// Checks how loosely shaped gateway replies become fixed records, using literal JSON and no
// network. The path lookups come first, then the rules for amounts, image addresses and order
// status, and with them the list and order records that combine these rules. A missing value moves
// a search on to the next path, while a present but unusable one may end it, depending on the
// function. J throws on malformed text, so a typing error in a sample fails its test.
json J(const char* text) { return json::parse(text); }
}  // namespace

TEST(PathFunctions, FirstPresentValueDecides) {
  json v = J(R"({"a":{"b":null,"c":{"x":1}},"s":"text","n":12.5,"i":-7,"arr":[{"k":1}]})");
  EXPECT_EQ(path_string(v, {"a.b", "s"}), "text");     // null counts as missing
  EXPECT_EQ(path_string(v, {"a.c", "s"}), "");         // an object is present and unusable
  EXPECT_EQ(path_string(v, {"n"}), "12.5");
  EXPECT_EQ(path_string(v, {"i"}), "-7");
  // arr.k stops at the array and s.x at the string. Both count as missing, so the third path
  // supplies the text.
  EXPECT_EQ(path_string(v, {"arr.k", "s.x", "s"}), "text");  // no array indexing, no stepping into text
  EXPECT_EQ(path_string(J("[1]"), {"a"}), "");
}

// A number is taken from an integer or from text made of an optional sign and digits. Everything
// else gives 0, so a caller cannot tell an unusable value from a real zero.
TEST(PathFunctions, I64Table) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  // Values are JSON text, so "42" in quotes is a string and 42 a number. At the limits nothing
  // wraps: 18446744073709551615 gives 0 and not -1, and 9223372036854775808 is one too large,
  // while its negative is exactly INT64_MIN.
  const Case cases[] = {
      {R"("42")", 42},   {R"("+42")", 42},  {R"("-42")", -42}, {R"(" 42")", 0},
      {R"("4.2e1")", 0}, {R"("")", 0},      {R"("+")", 0},     {"42", 42},
      {"42.0", 0},       {"18446744073709551615", 0},         {"-9223372036854775808", INT64_MIN},
      {R"("9223372036854775808")", 0},      {R"("-9223372036854775808")", INT64_MIN},
      {"true", 0},       {"null", 0},
  };
  for (const auto& c : cases) {
    json v = json::object({{"k", json::parse(c.value)}});
    EXPECT_EQ(path_i64(v, {"k"}), c.expected) << c.value;
  }
}

// The first path list holds whole fen and is taken as it stands, even when negative. The second
// holds yuan and is multiplied by 100. Null means that no amount was found, which differs from an
// amount of 0.
TEST(MoneyFen, Table) {
  struct Case {
    const char* item;
    json expected;
  };
  // Commas are dropped before parsing, so "0,5" reads as 05 and gives 500. "1e300" is a finite
  // number and is capped at INT64_MAX, but "1e999" is beyond a double and gives null. A priceFen
  // that is no whole number, such as 12.5 or an object, does not end the search: price "8" then
  // gives 800.
  const Case cases[] = {
      {R"({"priceFen":990})", 990},
      {R"({"priceFen":"990"})", 990},
      {R"({"priceFen":-5})", -5},
      {R"({"price":"¥9.9"})", 990},
      {R"({"price":"￥1,299.50"})", 129950},
      {R"({"price":"12"})", 1200},
      {R"({"price":"0,5"})", 500},
      {R"({"price":"0.285"})", 28},
      {R"({"price":"12.5元"})", nullptr},
      {R"({"price":"-3"})", nullptr},
      {R"({"price":" 3"})", nullptr},
      {R"({"price":"."})", nullptr},
      {R"({"price":"5."})", 500},
      {R"({"price":".5"})", 50},
      {R"({"price":"1e2"})", 10000},
      {R"({"price":"1e999"})", nullptr},
      {R"({"price":"inf"})", nullptr},
      {R"({"price":"1e300"})", INT64_MAX},
      {R"({"price":12.25})", 1225},
      {R"({"priceFen":12.5,"price":"8"})", 800},
      {R"({"priceFen":{"v":1},"item":{"price":"2"}})", 200},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    // Compares the dumped text because JSON equality treats 990 and 990.0 as the same; the text
    // shows that the amount is an integer.
    EXPECT_EQ(money_fen(J(c.item), {"priceFen"}, {"price", "item.price"}).dump(), c.expected.dump()) << c.item;
  }
}

// The result is either a normalised https address on a listed host or an empty string, so callers
// have one value to test for.
TEST(FixImageUrl, Table) {
  // A listed host also admits its subdomains, but the match has to begin at a dot:
  // x.img.pellowcdn.example passes and evilimg.pellowcdn.example does not.
  const std::vector<std::string> cdn = {"img.pellowcdn.example", "pic.pellowcdn.example"};
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"  //img.pellowcdn.example/a.jpg \n", "https://img.pellowcdn.example/a.jpg"},
      {"http://x.img.pellowcdn.example/a.jpg", "https://x.img.pellowcdn.example/a.jpg"},
      {"https://IMG.PellowCDN.example/A B.jpg?x=1 2#f g", "https://img.pellowcdn.example/A%20B.jpg?x=1%202#f%20g"},
      {"https://img.pellowcdn.example", "https://img.pellowcdn.example/"},
      {"https://img.pellowcdn.example/a/./b/../c.jpg", "https://img.pellowcdn.example/a/c.jpg"},
      {"https://img.pellowcdn.example:443/a.jpg", "https://img.pellowcdn.example/a.jpg"},
      {"http://img.pellowcdn.example:80/a.jpg", "https://img.pellowcdn.example/a.jpg"},
      {"https:\\\\img.pellowcdn.example\\a.jpg", "https://img.pellowcdn.example/a.jpg"},
      {"https://img.pellowcdn.example/图.jpg", "https://img.pellowcdn.example/%E5%9B%BE.jpg"},
      {"HTTP://img.pellowcdn.example/a.jpg", "https://img.pellowcdn.example/a.jpg"},
      {"http:img.pellowcdn.example/a.jpg", "https://img.pellowcdn.example/a.jpg"},
      {"https://img%2Epellowcdn.example/a.jpg", "https://img.pellowcdn.example/a.jpg"},
      {"https://img\xE3\x80\x82pellowcdn.example/a.jpg", "https://img.pellowcdn.example/a.jpg"},  // ideographic full stop
      {"https://img.pellowcdn.example/a\tb.jpg", "https://img.pellowcdn.example/ab.jpg"},
      {"https://img.pellowcdn.example:8443/a.jpg", ""},
      {"http://img.pellowcdn.example:443/a.jpg", ""},
      {"https://user:pw@img.pellowcdn.example/a.jpg", ""},
      {"https://user@img.pellowcdn.example/a.jpg", ""},
      {"https://evil.example/a.jpg", ""},
      {"https://evilimg.pellowcdn.example/a.jpg", ""},
      {"https://img.pellowcdn.example.evil.example/a.jpg", ""},
      {"https://img.pellowcdn.example@evil.example/a.jpg", ""},
      {"data:image/png;base64,AAAA", ""},
      {"ftp://img.pellowcdn.example/a.jpg", ""},
      {"/a.jpg", ""},
      {"", ""},
      {"https://img.pellowcdn.example:99999/a.jpg", ""},
      {"https://127.0.0.1/a.jpg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fix_image_url(c.input, cdn), c.expected) << c.input;
}

TEST(PickImageUrl, OrderOfCandidates) {
  // An address on a foreign host does not end the search, so picUrl is used although mainPic is
  // present. path_string would have stopped at mainPic.
  EXPECT_EQ(pick_image_url(J(R"({"mainPic":"https://evil.example/a.jpg","picUrl":"//img.pellowcdn.example/b.jpg"})")),
            "https://img.pellowcdn.example/b.jpg");
  // The entry marked major wins over an earlier one without the mark.
  EXPECT_EQ(pick_image_url(J(R"({"imageInfos":[{"url":"//img.pellowcdn.example/1.jpg"},
                                                {"major":true,"url":"//img.pellowcdn.example/2.jpg"}]})")),
            "https://img.pellowcdn.example/2.jpg");
  // The outer list is settled before item.imageInfos is considered: its one entry wins although
  // its major is text and the nested entry has a real true.
  EXPECT_EQ(pick_image_url(J(R"({"imageInfos":[{"major":"true","picUrl":"//img.pellowcdn.example/1.jpg"}],
                                  "item":{"imageInfos":[{"major":true,"url":"//img.pellowcdn.example/3.jpg"}]}})")),
            "https://img.pellowcdn.example/1.jpg");
  // An object in place of the list is not read as a single entry.
  EXPECT_EQ(pick_image_url(J(R"({"imageInfos":{"url":"//img.pellowcdn.example/1.jpg"}})")), "");
  EXPECT_EQ(pick_image_url(nullptr), "");
}

TEST(NormalizeGatewayList, Items) {
  // The two cards cover both layouts, with fields on the card itself and fields under item. The
  // numeric itemId has to come out as text.
  json reply = J(R"({"itemCards":[
      {"itemId":123,"title":"T","priceFen":990,"mainPic":"//img.pellowcdn.example/a.jpg",
       "exposureNum":"5","browseCount":6,"wantNum":7,"extra":"dropped"},
      {"item":{"itemId":"x2","title":"U","price":"¥1.5"}}]})");
  auto r = normalize_gateway_list("items", "live-1", reply);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // Works on a copy, because updatedAt depends on the clock and has to be removed before the whole
  // record is compared.
  json first = (*r)[0];
  ASSERT_TRUE(first["updatedAt"].is_number_integer());
  first.erase("updatedAt");
  // Whole-record equality also proves that "extra" was dropped. The category, art and status
  // values have no source in the reply and are filled in by the normaliser.
  EXPECT_EQ(first, J(R"({"id":"123","accountId":"live-1","title":"T","category":"Pellow商品","priceFen":990,
      "imageUrl":"https://img.pellowcdn.example/a.jpg","art":"box","views":5,"browse":6,"want":7,"status":"在售"})"));
  EXPECT_EQ((*r)[1]["id"], "x2");
  EXPECT_EQ((*r)[1]["priceFen"], 150);
}

// A list is accepted or refused as a whole: one record without an ID among good ones rejects all
// of them, so a caller does not get a partial list.
TEST(NormalizeGatewayList, Refusals) {
  struct Case {
    const char* kind;
    const char* reply;
    const char* error;  // nullptr: an empty list
  };
  const char* shape = "接口响应结构与材料不一致，已保留原缓存；请等待字段适配";
  // A null itemCards counts as missing and the search goes on to data.itemCards, but an object
  // there is present with the wrong type and ends it with the shape error. In the same way an
  // itemId that is an object hides the usable id "2". An empty array is a valid empty list.
  const Case cases[] = {
      {"orders", R"({"itemCards":[]})", "不支持的数据类型"},
      {"items", R"({"itemCards":{},"data":{"itemCards":[]}})", shape},
      {"items", R"({"itemCards":null,"data":{"itemCards":[]}})", nullptr},
      {"items", R"({})", shape},
      {"items", R"([])", shape},
      {"items", R"({"itemCards":[]})", nullptr},
      {"items", R"({"itemCards":[{"itemId":"1"},{"title":"no id"},{"itemId":"3"}]})", "商品返回缺少 ID，未更新缓存"},
      {"items", R"({"itemCards":[{"itemId":{"x":1},"id":"2"}]})", "商品返回缺少 ID，未更新缓存"},
      {"items", R"({"itemCards":[5]})", "商品返回缺少 ID，未更新缓存"},
      {"messages", R"({"messageList":[{"text":"x"}]})", "消息返回缺少 ID，未更新缓存"},
      {"sessions", R"({"data":{"sessionList":[{}]}})", "会话返回缺少 ID，未更新缓存"},
  };
  for (const auto& c : cases) {
    auto r = normalize_gateway_list(c.kind, "live-1", J(c.reply));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.reply;
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.has_value()) << c.reply;
      EXPECT_EQ(r.error(), c.error) << c.reply;
    }
  }
}

// The account's own user number is the part after "live-", here 123. A sender with that number
// gives mine true and another number gives false. "12a" is no number, so mine stays null instead
// of guessing.
TEST(NormalizeGatewayList, MessagesTextAndMine) {
  // In m1 the inner text is present but empty, so the outer "ignored" is not consulted and the
  // placeholder is shown. m4 sends its userId as a number, which has to match just like the text
  // "123".
  json reply = J(R"({"messages":[
      {"messageId":"m1","content":{"text":{"text":""}},"text":"ignored","senderInfo":{"userId":"123","nick":"n"}},
      {"msgId":"m2","text":"hi","senderId":"456"},
      {"uuid":"m3","content":{"summary":"s"},"senderUid":"12a"},
      {"id":"m4","senderInfo":{"userId":123,"fishNick":"f"},"timeStamp":"99"}]})");
  auto r = normalize_gateway_list("messages", "live-123", reply);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)[0]["text"], "[请在官方窗口查看此消息]");
  EXPECT_EQ((*r)[0]["mine"], true);
  EXPECT_EQ((*r)[0]["sender"], "n");
  EXPECT_EQ((*r)[1]["text"], "hi");
  EXPECT_EQ((*r)[1]["mine"], false);
  EXPECT_EQ((*r)[2]["text"], "s");
  EXPECT_TRUE((*r)[2]["mine"].is_null());
  EXPECT_EQ((*r)[3]["mine"], true);
  EXPECT_EQ((*r)[3]["sender"], "f");
  EXPECT_EQ((*r)[3]["time"], 99);
  // Fixes the number of fields, so a field added to message records fails here until the test is
  // changed too.
  EXPECT_EQ((*r)[3].size(), 6u);
}

// The buyer is whichever party is not the account itself. In s1 the owner is 123, the account, so
// userInfo with 777 is taken. In s2 the owner is 888 and is therefore the buyer. s3 names neither
// party and falls back to buyerNick.
TEST(NormalizeGatewayList, SessionPeer) {
  json reply = J(R"({"sessionList":[
      {"session":{"sessionId":"s1","sessionType":1,"ownerInfo":{"userId":"123","nick":"me"},
                  "userInfo":{"userId":"777","fishNick":"buyer"},
                  "itemInfo":{"itemId":"i1","picUrl":"//pic.pellowcdn.example/p.jpg","sellerInfo":{"userId":"123"}}},
       "message":{"summary":{"summary":"last","unread":2,"ts":55}}},
      {"sessionId":"s2","session":{"ownerInfo":{"userId":"888","nick":"other"}},"unreadCount":"3"},
      {"cid":"s3","buyerNick":"fallback"}]})");
  auto r = normalize_gateway_list("sessions", "live-123", reply);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The record is compared without removing anything, so session records carry no updatedAt.
  EXPECT_EQ((*r)[0], J(R"({"id":"s1","accountId":"live-123","buyer":"buyer","buyerId":"777","itemId":"i1",
      "itemImageUrl":"https://pic.pellowcdn.example/p.jpg","sellerId":"123","sessionType":1,"lastText":"last",
      "unread":2,"time":55})"));
  EXPECT_EQ((*r)[1]["buyer"], "other");
  EXPECT_EQ((*r)[1]["buyerId"], "888");
  EXPECT_EQ((*r)[1]["unread"], 3);
  EXPECT_EQ((*r)[2]["buyer"], "fallback");
  EXPECT_EQ((*r)[2]["itemImageUrl"], "");
}

TEST(NormalizeGatewayList, SameReplySameList) {
  json reply = J(R"({"itemCards":[{"itemId":"1","price":"2"},{"itemId":"2"}]})");
  auto a = normalize_gateway_list("items", "live-1", reply);
  auto b = normalize_gateway_list("items", "live-1", reply);
  ASSERT_TRUE(a && b);
  // Goes through pointers so that erase changes the two lists themselves; copies would leave the
  // time stamps in place and the comparison could fail.
  for (auto* list : {&*a, &*b}) {
    for (auto& rec : *list) rec.erase("updatedAt");
  }
  EXPECT_EQ(*a, *b);
}

TEST(OrderStatus, Rule) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Codes need an exact match, so "012" and the unknown "13" pass through unchanged. Text is
  // searched for phrases in a fixed order, which matters when two occur: success comes before
  // refunded, and refunded before closed, so "交易关闭（买家已退款）" becomes 已退款. "退款中" matches no phrase
  // and is returned as it is.
  const Case cases[] = {
      {"", "状态待确认"},
      {"11", "待付款"},
      {"12", "待发货"},
      {"21", "已发货"},
      {"22", "交易成功"},
      {"23", "已退款"},
      {"24", "交易关闭"},
      {"13", "13"},
      {"012", "012"},
      {"买家已付款，等待卖家发货", "待发货"},
      {"交易关闭（买家已退款）", "已退款"},
      {"退款中", "退款中"},
      {"已退款，交易成功", "交易成功"},
      {"等待买家付款", "待付款"},
      {"卖家已发货", "已发货"},
      {"等待买家收货", "已发货"},
      {"已经付款", "待发货"},
      {"something else", "something else"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_status_label(c.text), c.expected) << c.text;
}

TEST(NormalizeOrderDetail, Records) {
  // The id is the one the caller passed, with its spaces, and the tid in the reply does not
  // replace it. A title alone is enough for a record.
  auto only_title = normalize_order_detail("live-1", " 42 ", J(R"({"trade":{"auctionTitle":"T"},"tid":"other"})"));
  ASSERT_TRUE(only_title.has_value());
  EXPECT_EQ((*only_title)["id"], " 42 ");
  EXPECT_EQ((*only_title)["status"], "状态待确认");
  EXPECT_EQ((*only_title)["statusDescription"], "");
  // The field count is the same for a nearly empty reply: values that were not found still get
  // their field.
  EXPECT_EQ(only_title->size(), 15u);

  // A status alone is enough too, and the number 12 and the text "12" give the same label. The
  // description keeps the raw value.
  for (const char* reply : {R"({"orderStatus":12})", R"({"orderStatus":"12"})"}) {
    auto r = normalize_order_detail("live-1", "1", J(reply));
    ASSERT_TRUE(r.has_value()) << reply;
    EXPECT_EQ((*r)["status"], "待发货");
    EXPECT_EQ((*r)["statusDescription"], "12");
    EXPECT_EQ((*r)["title"], "");
  }

  // Fields come from three places: trade, the top level and itemInfo. "¥25.80" becomes 2580 fen,
  // and the foreign auctionPictUrl is passed over in favour of itemInfo.picUrl.
  auto full = normalize_order_detail(
      "live-1", "9",
      J(R"({"trade":{"auctionTitle":"T","orderStatusMsg":"等待买家收货","buyerNick":"b","buyerId":"77",
             "logisticsDO":{"logisticsNo":"SF1","logisticsCompany":"顺丰"},"auctionId":"i9","sellerId":"1",
             "auctionPictUrl":"https://evil.example/x.jpg"},
            "payAmount":"¥25.80","itemInfo":{"picUrl":"//img.pellowcdn.example/o.jpg"}})"));
  ASSERT_TRUE(full.has_value());
  json body = *full;
  body.erase("updatedAt");
  EXPECT_EQ(body, J(R"({"id":"9","accountId":"live-1","title":"T","status":"已发货","buyer":"b","buyerId":"77",
      "trackingNo":"SF1","logisticsCompany":"顺丰","itemId":"i9","amountFen":2580,
      "imageUrl":"https://img.pellowcdn.example/o.jpg","sellerId":"1","statusDescription":"等待买家收货","art":"box"})"));

  // With no other picture to fall back on, the foreign address leaves imageUrl empty, but the
  // order is still accepted.
  auto foreign = normalize_order_detail("live-1", "9", J(R"({"title":"T","trade":{"auctionPictUrl":"https://evil.example/x.jpg"}})"));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ((*foreign)["imageUrl"], "");

  // Without a title or a status the reply is refused, so that no hollow order is written. An empty
  // title counts as none, and replies that are not objects end the same way.
  for (const char* reply : {"{}", "[]", R"("text")", R"({"trade":{"auctionTitle":""}})"}) {
    auto r = normalize_order_detail("live-1", "1", J(reply));
    ASSERT_FALSE(r.has_value()) << reply;
    EXPECT_EQ(r.error(), "订单详情响应结构待适配，未写入不完整订单；可在官方窗口查看");
  }
}
