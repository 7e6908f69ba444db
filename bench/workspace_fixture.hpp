// A generated busy workspace for the benchmarks: about 8,400 records over six
// shops (about 3 MB of snapshot JSON) and 150 audit rows.
#pragma once

#include <string>

#include "core/store.hpp"
#include "platform/json.hpp"

namespace tandrel::bench {

struct Mix {
  const char* kind;
  int count;
};

// Roughly the shape of a busy seeded workspace.
inline const Mix kMix[] = {{"accounts", 6},           {"sessions", 800},       {"messages", 5000},
                           {"orders", 600},            {"items", 800},          {"rules", 40},
                           {"drafts", 100},            {"quickReplies", 100},   {"customers", 300},
                           {"chatSettings", 6},        {"sessionMeta", 200},    {"staff", 20},
                           {"customerProfiles", 200},  {"rentalSettings", 6},   {"rentalDevices", 150},
                           {"rentals", 100}};

inline json make_body(const std::string& kind, int i, const std::string& shop) {
  std::string id = kind + "-" + std::to_string(i);
  json body = {{"id", id}, {"accountId", shop}, {"updatedAt", 1700000000000LL + i}};
  if (kind == "accounts") {
    // One shop record per shop, as the pages look them up by accountId.
    body["id"] = shop;
    body["name"] = "小店 " + shop;
    body["mode"] = shop.rfind("live-", 0) == 0 ? "live" : "demo";
    body["status"] = "online";
  } else if (kind == "messages") {
    body["sessionId"] = "sessions-" + std::to_string(i % 800);
    body["text"] = "您好，请问这个还在吗？可以包邮吗？\"成色\"怎么样 #" + std::to_string(i);
    body["mine"] = i % 3 == 0;
    body["time"] = 1700000000000LL + i * 1000;
    body["source"] = "im";
    body["readStatus"] = 1;
    body["card"] = nullptr;
    body["imageUrl"] = i % 10 == 0 ? "https://img.pellowcdn.example/bao/uploaded/i4/" + std::to_string(i) + ".jpg" : "";
  } else if (kind == "sessions") {
    body["buyerId"] = std::to_string(2200000000 + i);
    body["buyer"] = "买家昵称" + std::to_string(i);
    body["avatarUrl"] = "https://img.pellowcdn.example/avatar/" + std::to_string(i) + ".png";
    body["lastText"] = "好的，已经拍下了，麻烦尽快发货，谢谢！";
    body["unread"] = i % 4;
    body["cid"] = std::to_string(40000000000LL + i) + "@pellow";
    body["messagePage"] = {{"hasMore", true}, {"nextCursor", "1699999999000"}};
    body["recentMessageIds"] = {"m1", "m2", "m3", "m4"};
    body["header"] = {{"itemId", std::to_string(7000 + i)}, {"title", "九成新 相机 镜头 套装"}, {"priceFen", 129900}};
  } else if (kind == "items" || kind == "orders" || kind == "rentalDevices") {
    body["title"] = "二手 索尼 微单相机 A7M3 全画幅 机身 成色极佳 附送电池两块 " + std::to_string(i);
    body["priceFen"] = 859900 + i;
    body["status"] = "在售";
    body["imageUrl"] = "https://img.pellowcdn.example/bao/uploaded/i1/" + std::to_string(i) + "/O1CN01.jpg";
    body["category"] = "数码";
    body["stock"] = 1;
    body["buyerNick"] = "买家" + std::to_string(i);
    body["address"] = "浙江省 杭州市 西湖区 某某街道 某某小区 1 幢 2 单元 301";
    body["desc"] = "自用一手，无磕碰无维修，快门次数约一万二，配件齐全，支持当面验货，顺丰到付，不退不换请谅解。";
  } else {
    body["name"] = "记录" + std::to_string(i);
    body["note"] = "备注：老客户，喜欢砍价，发货前先确认地址。";
    body["enabled"] = true;
  }
  return body;
}

// Writes the workspace into `db` in one transaction; answers the record count
// or the store's failure text.
inline Result<int> seed_busy_workspace(Db& db) {
  int records = 0;
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  const char* shops[] = {"live-1001", "live-1002", "demo-a", "demo-b", "demo-c", "demo-d"};
  for (const auto& m : kMix) {
    for (int i = 0; i < m.count; ++i) {
      std::string shop = shops[i % 6];
      json body = make_body(m.kind, i, shop);
      if (auto st = put_record(db, m.kind, shop, body["id"].get<std::string>(), body); !st) return fail(st.error());
      ++records;
    }
  }
  for (int i = 0; i < 150; ++i) {
    if (auto st = append_audit(db, shops[i % 6], "规则生成草稿", "success", "生成 1 条草稿，未发送消息"); !st) {
      return fail(st.error());
    }
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return records;
}

}  // namespace tandrel::bench
