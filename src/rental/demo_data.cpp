// The demo workspace's base dataset: two demo shops with their items,
// conversations, messages, orders and auto-reply rules. Time stamps are fixed.
#include "rental/demo.hpp"

namespace tandrel::rental {

// Hands out the base workspace as one compiled-in JSON text, without parsing it or touching the
// database. The object holds six arrays, accounts, items, sessions, messages, orders and rules,
// and its records point at each other by id. A session names its shop and item, a message its
// session and shop, an order its shop and item, and a rule its shop. Nothing here checks those
// links, so renaming an id means changing every record that mentions it, and a slip in the JSON
// syntax shows only when the text is parsed.
std::string_view demo_dataset_text() {
  // A raw string lets the JSON quotes stand unescaped; its text must not contain the closing
  // delimiter itself. Some values are copies and have to be changed together. A session's lastText
  // repeats the text of its third message, as with s1 and s1-3. An order repeats the title, art
  // and price of its item, so DEMO20261101 and i1 both hold 820000, which is 8200 yuan counted in
  // fen. Times are milliseconds since the Unix epoch; consecutive orders lie 86400000 ms apart,
  // one day each. JSON allows no comments or trailing commas, so notes cannot go inside the
  // literal.
  static constexpr std::string_view kText = R"json({
 "accounts": [
  {
   "id": "demo-studio",
   "accountId": "demo-studio",
   "name": "拾光数码",
   "mode": "demo",
   "status": "demo",
   "color": "yellow",
   "updatedAt": 1794218474146
  },
  {
   "id": "demo-life",
   "accountId": "demo-life",
   "name": "慢慢生活",
   "mode": "demo",
   "status": "demo",
   "color": "mint",
   "updatedAt": 1794218474146
  }
 ],
 "items": [
  {
   "id": "i1",
   "accountId": "demo-studio",
   "title": "富士 X100V 复古数码相机",
   "category": "数码相机",
   "priceFen": 820000,
   "art": "camera",
   "views": 1286,
   "browse": 86,
   "want": 24,
   "status": "在售",
   "updatedAt": 1794218474146
  },
  {
   "id": "i2",
   "accountId": "demo-studio",
   "title": "Sony WH-1000XM5 头戴式耳机",
   "category": "耳机音响",
   "priceFen": 128000,
   "art": "headphones",
   "views": 842,
   "browse": 64,
   "want": 18,
   "status": "在售",
   "updatedAt": 1794218474146
  },
  {
   "id": "i3",
   "accountId": "demo-studio",
   "title": "Apple Magic Keyboard 妙控键盘",
   "category": "电脑配件",
   "priceFen": 48000,
   "art": "keyboard",
   "views": 560,
   "browse": 42,
   "want": 9,
   "status": "在售",
   "updatedAt": 1794218474146
  },
  {
   "id": "i4",
   "accountId": "demo-life",
   "title": "HAY 便携蘑菇台灯",
   "category": "家居好物",
   "priceFen": 26000,
   "art": "lamp",
   "views": 368,
   "browse": 31,
   "want": 6,
   "status": "在售",
   "updatedAt": 1794218474146
  },
  {
   "id": "i5",
   "accountId": "demo-life",
   "title": "Fellow Stagg 手冲咖啡壶",
   "category": "咖啡器具",
   "priceFen": 52000,
   "art": "coffee",
   "views": 624,
   "browse": 53,
   "want": 12,
   "status": "在售",
   "updatedAt": 1794218474146
  },
  {
   "id": "i6",
   "accountId": "demo-studio",
   "title": "Kindle Paperwhite 电子书",
   "category": "数码阅读",
   "priceFen": 39900,
   "art": "book",
   "views": 470,
   "browse": 35,
   "want": 8,
   "status": "在售",
   "updatedAt": 1794218474146
  }
 ],
 "sessions": [
  {
   "id": "s1",
   "accountId": "demo-studio",
   "buyer": "小岛同学",
   "buyerId": "buyer-s1",
   "itemId": "i1",
   "lastText": "你好，相机快门次数多少？包装还在吗？",
   "unread": 2,
   "time": 1794218474146
  },
  {
   "id": "s2",
   "accountId": "demo-studio",
   "buyer": "一颗栗子",
   "buyerId": "buyer-s2",
   "itemId": "i2",
   "lastText": "可以今天发货吗？明天想带去旅行",
   "unread": 1,
   "time": 1794217574147
  },
  {
   "id": "s3",
   "accountId": "demo-life",
   "buyer": "Momo",
   "buyerId": "buyer-s3",
   "itemId": "i4",
   "lastText": "灯是充电款的吗？",
   "unread": 1,
   "time": 1794216674147
  },
  {
   "id": "s4",
   "accountId": "demo-life",
   "buyer": "不加糖的拿铁",
   "buyerId": "buyer-s4",
   "itemId": "i5",
   "lastText": "好的，谢谢，已经收到啦！",
   "unread": 0,
   "time": 1794215774147
  },
  {
   "id": "s5",
   "accountId": "demo-studio",
   "buyer": "阿白",
   "buyerId": "buyer-s5",
   "itemId": "i3",
   "lastText": "可以再拍一张背面的照片吗",
   "unread": 0,
   "time": 1794214874147
  }
 ],
 "messages": [
  {
   "id": "s1-1",
   "sessionId": "s1",
   "accountId": "demo-studio",
   "mine": false,
   "text": "你好，请问这个还在吗？",
   "time": 1794214874146
  },
  {
   "id": "s1-2",
   "sessionId": "s1",
   "accountId": "demo-studio",
   "mine": true,
   "text": "在的，实物拍摄，描述里有详细成色。有什么想了解的可以问我～",
   "time": 1794214974147
  },
  {
   "id": "s1-3",
   "sessionId": "s1",
   "accountId": "demo-studio",
   "mine": false,
   "text": "你好，相机快门次数多少？包装还在吗？",
   "time": 1794217574147
  },
  {
   "id": "s2-1",
   "sessionId": "s2",
   "accountId": "demo-studio",
   "mine": false,
   "text": "你好，请问这个还在吗？",
   "time": 1794214874147
  },
  {
   "id": "s2-2",
   "sessionId": "s2",
   "accountId": "demo-studio",
   "mine": true,
   "text": "在的，实物拍摄，描述里有详细成色。有什么想了解的可以问我～",
   "time": 1794214974147
  },
  {
   "id": "s2-3",
   "sessionId": "s2",
   "accountId": "demo-studio",
   "mine": false,
   "text": "可以今天发货吗？明天想带去旅行",
   "time": 1794216674147
  },
  {
   "id": "s3-1",
   "sessionId": "s3",
   "accountId": "demo-life",
   "mine": false,
   "text": "你好，请问这个还在吗？",
   "time": 1794214874147
  },
  {
   "id": "s3-2",
   "sessionId": "s3",
   "accountId": "demo-life",
   "mine": true,
   "text": "在的，实物拍摄，描述里有详细成色。有什么想了解的可以问我～",
   "time": 1794214974147
  },
  {
   "id": "s3-3",
   "sessionId": "s3",
   "accountId": "demo-life",
   "mine": false,
   "text": "灯是充电款的吗？",
   "time": 1794215774147
  },
  {
   "id": "s4-1",
   "sessionId": "s4",
   "accountId": "demo-life",
   "mine": false,
   "text": "你好，请问这个还在吗？",
   "time": 1794214874147
  },
  {
   "id": "s4-2",
   "sessionId": "s4",
   "accountId": "demo-life",
   "mine": true,
   "text": "在的，实物拍摄，描述里有详细成色。有什么想了解的可以问我～",
   "time": 1794214974147
  },
  {
   "id": "s4-3",
   "sessionId": "s4",
   "accountId": "demo-life",
   "mine": false,
   "text": "好的，谢谢，已经收到啦！",
   "time": 1794214874147
  },
  {
   "id": "s5-1",
   "sessionId": "s5",
   "accountId": "demo-studio",
   "mine": false,
   "text": "你好，请问这个还在吗？",
   "time": 1794214874147
  },
  {
   "id": "s5-2",
   "sessionId": "s5",
   "accountId": "demo-studio",
   "mine": true,
   "text": "在的，实物拍摄，描述里有详细成色。有什么想了解的可以问我～",
   "time": 1794214974147
  },
  {
   "id": "s5-3",
   "sessionId": "s5",
   "accountId": "demo-studio",
   "mine": false,
   "text": "可以再拍一张背面的照片吗",
   "time": 1794213974147
  }
 ],
 "orders": [
  {
   "id": "DEMO20261101",
   "accountId": "demo-studio",
   "itemId": "i1",
   "title": "富士 X100V 复古数码相机",
   "art": "camera",
   "buyer": "小岛同学",
   "amountFen": 820000,
   "status": "待发货",
   "updatedAt": 1794218474147
  },
  {
   "id": "DEMO20261102",
   "accountId": "demo-studio",
   "itemId": "i2",
   "title": "Sony WH-1000XM5 头戴式耳机",
   "art": "headphones",
   "buyer": "一颗栗子",
   "amountFen": 128000,
   "status": "待付款",
   "updatedAt": 1794132074147
  },
  {
   "id": "DEMO20261103",
   "accountId": "demo-studio",
   "itemId": "i3",
   "title": "Apple Magic Keyboard 妙控键盘",
   "art": "keyboard",
   "buyer": "Momo",
   "amountFen": 48000,
   "status": "已发货",
   "updatedAt": 1794045674147
  },
  {
   "id": "DEMO20261104",
   "accountId": "demo-life",
   "itemId": "i4",
   "title": "HAY 便携蘑菇台灯",
   "art": "lamp",
   "buyer": "不加糖的拿铁",
   "amountFen": 26000,
   "status": "交易成功",
   "updatedAt": 1793959274147
  },
  {
   "id": "DEMO20261105",
   "accountId": "demo-life",
   "itemId": "i5",
   "title": "Fellow Stagg 手冲咖啡壶",
   "art": "coffee",
   "buyer": "阿白",
   "amountFen": 52000,
   "status": "待发货",
   "updatedAt": 1793872874147
  }
 ],
 "rules": [
  {
   "id": "rule-shipping",
   "accountId": "demo-studio",
   "name": "发货时间说明",
   "keywords": [
    "发货",
    "多久"
   ],
   "reply": "你好，付款后 24 小时内安排发货，寄出后会及时更新物流信息。",
   "enabled": true
  },
  {
   "id": "rule-price",
   "accountId": "demo-studio",
   "name": "议价友好回复",
   "keywords": [
    "便宜",
    "最低",
    "包邮"
   ],
   "reply": "你好，标价已经参考了成色和配件，喜欢的话可以说说你的预算～",
   "enabled": true
  }
 ]
})json";
  // The view points into a string literal with static storage, so it stays valid for the whole
  // run, and a caller may keep it or slices of it without copying. Its length counts UTF-8 bytes,
  // not characters: each Chinese character here takes three. The text begins directly with the
  // opening brace, because the raw string starts on the same line as its delimiter.
  return kText;
}

}  // namespace tandrel::rental
