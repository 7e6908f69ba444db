// Times the workspace snapshot on a generated workspace of about 8,400 records
// (about 3 MB of JSON): the text-assembling path against parsing every body
// and dumping the whole value, with the bare row reads as the floor.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "core/raw_json.hpp"
#include "desk/snapshot.hpp"
#include "core/store.hpp"

using namespace tandrel;

namespace {

struct Mix {
  const char* kind;
  int count;
};

// Roughly the shape of a busy seeded workspace.
const Mix kMix[] = {{"accounts", 6},        {"sessions", 800},     {"messages", 5000},     {"orders", 600},
                    {"items", 800},         {"rules", 40},         {"drafts", 100},        {"quickReplies", 100},
                    {"customers", 300},     {"chatSettings", 6},   {"sessionMeta", 200},   {"staff", 20},
                    {"customerProfiles", 200}, {"rentalSettings", 6}, {"rentalDevices", 150}, {"rentals", 100}};

json make_body(const std::string& kind, int i, const std::string& shop) {
  std::string id = kind + "-" + std::to_string(i);
  json body = {{"id", id}, {"accountId", shop}, {"updatedAt", 1700000000000LL + i}};
  if (kind == "messages") {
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

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_snapshot: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::string dir = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) die("mkdtemp failed");
  auto opened = open_store(dir + "/assistant.sqlite3");
  if (!opened) die(opened.error());
  Db db = std::move(*opened);

  int records = 0;
  {
    auto tx = Transaction::begin(db);
    if (!tx) die(tx.error());
    const char* shops[] = {"live-1001", "live-1002", "demo-a", "demo-b", "demo-c", "demo-d"};
    for (const auto& m : kMix) {
      for (int i = 0; i < m.count; ++i) {
        std::string shop = shops[i % 6];
        json body = make_body(m.kind, i, shop);
        if (auto st = put_record(db, m.kind, shop, body["id"].get<std::string>(), body); !st) die(st.error());
        ++records;
      }
    }
    for (int i = 0; i < 150; ++i) {
      if (auto st = append_audit(db, shops[i % 6], "规则生成草稿", "success", "生成 1 条草稿，未发送消息"); !st) {
        die(st.error());
      }
    }
    if (auto st = tx->commit(); !st) die(st.error());
  }

  // Both paths must give the same text before their times mean anything.
  auto text = desk::snapshot_text(db);
  auto value = desk::snapshot_value(db);
  if (!text || !value) die("snapshot failed");
  if (*text != jsonutil::canonical(*value)) die("the two paths disagree");

  double floor_ms = median_ms(runs, [&] {
    for (auto kind : desk::kSnapshotKinds) {
      auto rows = list_record_texts(db, kind);
      if (!rows) die(rows.error());
    }
  });
  double fast_ms = median_ms(runs, [&] {
    auto reply = desk::snapshot_reply(db);
    if (!reply) die(reply.error());
    raw_json::set_member(*reply, "cloudBackup", json{{"running", false}});
    std::string out = raw_json::to_text(*reply);
    if (out.size() < 2) die("empty reply");
  });
  double naive_ms = median_ms(runs, [&] {
    auto v = desk::snapshot_value(db);
    if (!v) die(v.error());
    (*v)["cloudBackup"] = json{{"running", false}};
    std::string out = v->dump();
    if (out.size() < 2) die("empty reply");
  });
  json raw = raw_json::wrap(*text);
  double filter_raw_ms = median_ms(runs, [&] { (void)raw_json::filter_by_account(raw, "live-1001"); });
  double filter_value_ms = median_ms(runs, [&] { (void)raw_json::filter_by_account(*value, "live-1001"); });

  std::printf("workspace: %d records, %.2f MB of JSON, %d runs (median)\n", records, text->size() / 1e6, runs);
  std::printf("read rows only:              %8.2f ms\n", floor_ms);
  std::printf("snapshot, assembled text:    %8.2f ms\n", fast_ms);
  std::printf("snapshot, parse and dump:    %8.2f ms\n", naive_ms);
  std::printf("one-shop filter, text:       %8.2f ms\n", filter_raw_ms);
  std::printf("one-shop filter, value:      %8.2f ms\n", filter_value_ms);

  db = Db();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
