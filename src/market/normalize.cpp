#include "market/normalize.hpp"

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>
#include <mutex>


#include "core/config.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tandrel {

namespace {

std::mutex g_cdn_mutex;
std::shared_ptr<const std::vector<std::string>> g_cdn_domains =
    std::make_shared<const std::vector<std::string>>(Settings{}.image_cdn_domains);

std::shared_ptr<const std::vector<std::string>> cdn_snapshot() {
  std::lock_guard g(g_cdn_mutex);
  return g_cdn_domains;
}

const json kNull = nullptr;

// The member `key` of an object, or null.
const json& member(const json& value, std::string_view key) {
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

const json* walk(const json& value, std::string_view path) {
  const json* cur = &value;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view name = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur->is_null() ? nullptr : cur;
}

std::optional<std::int64_t> json_i64(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string number_text(const json& v) { return v.dump(); }

bool host_on_cdn(std::string_view host, const std::vector<std::string>& domains) {
  for (const auto& d : domains) {
    if (d.empty()) continue;
    if (host == d) return true;
    if (host.size() > d.size() + 1 && host.substr(host.size() - d.size()) == d &&
        host[host.size() - d.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

void erase_all(std::string& s, std::string_view what) {
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

std::string own_user_id(std::string_view account_id) {
  while (account_id.substr(0, 5) == "live-") account_id.remove_prefix(5);
  return std::string(account_id);
}

json item_record(const json& e, std::string_view account) {
  json r = json::object();
  r["id"] = path_string(e, {"itemId", "id", "item.itemId"});
  r["accountId"] = std::string(account);
  r["title"] = path_string(e, {"title", "item.title"});
  r["category"] = "Pellow商品";
  r["priceFen"] = money_fen(e, {"priceFen"}, {"price", "item.price"});
  r["imageUrl"] = pick_image_url(e);
  r["art"] = "box";
  r["views"] = path_i64(e, {"exposureNum"});
  r["browse"] = path_i64(e, {"browseCount"});
  r["want"] = path_i64(e, {"wantNum"});
  r["status"] = "在售";
  r["updatedAt"] = now_ms();
  return r;
}

json message_record(const json& e, std::string_view account) {
  json r = json::object();
  r["id"] = path_string(e, {"messageUuid", "messageId", "msgId", "id", "uuid"});
  r["accountId"] = std::string(account);
  std::string text = path_string(e, {"content.text.text", "content.text", "text", "content.summary"});
  r["text"] = text.empty() ? std::string("[请在官方窗口查看此消息]") : text;
  std::string sender = path_string(e, {"senderInfo.userId", "senderId", "senderUid", "senderUserId"});
  bool digits = !sender.empty();
  for (char c : sender) digits = digits && c >= '0' && c <= '9';
  r["mine"] = digits ? json(sender == own_user_id(account)) : json(nullptr);
  r["sender"] = path_string(e, {"senderInfo.fishNick", "senderInfo.nick"});
  r["time"] = path_i64(e, {"timeStamp", "timestamp", "sendTime", "sendTs"});
  return r;
}

json session_record(const json& e, std::string_view account) {
  const json& session = member(e, "session");
  const json& owner = member(session, "ownerInfo");
  const json& peer = path_string(owner, {"userId"}) == own_user_id(account) ? member(session, "userInfo") : owner;
  json r = json::object();
  r["id"] = path_string(e, {"session.sessionId", "sessionId", "id", "cid"});
  r["accountId"] = std::string(account);
  std::string buyer = path_string(peer, {"fishNick", "nick"});
  if (buyer.empty()) buyer = path_string(e, {"peerUserNick", "buyerNick", "peerUser.nick", "userInfo.nick"});
  r["buyer"] = buyer;
  r["buyerId"] = path_string(peer, {"userId"});
  r["itemId"] = path_string(e, {"session.itemInfo.itemId", "session.attributeMap.itemId", "itemId", "extension.itemId"});
  r["itemImageUrl"] = pick_image_url(member(session, "itemInfo"));
  r["sellerId"] = path_string(e, {"session.itemInfo.sellerInfo.userId"});
  r["sessionType"] = path_i64(e, {"session.sessionType"});
  r["lastText"] =
      path_string(e, {"message.summary.summary", "lastMessage.content.text", "lastMsgText", "lastMessage.summary"});
  r["unread"] = path_i64(e, {"message.summary.unread", "unreadCount", "redPoint"});
  r["time"] = path_i64(e, {"message.summary.ts", "lastMsgTime", "lastMessage.timestamp", "modifiedTime"});
  return r;
}

}  // namespace

void set_image_cdn_domains(std::vector<std::string> domains) {
  auto next = std::make_shared<const std::vector<std::string>>(std::move(domains));
  std::lock_guard g(g_cdn_mutex);
  g_cdn_domains = std::move(next);
}

std::vector<std::string> image_cdn_domains() { return *cdn_snapshot(); }

const json* first_path_value(const json& value, PathList paths) {
  for (std::string_view p : paths) {
    if (const json* v = walk(value, p)) return v;
  }
  return nullptr;
}

std::string path_string(const json& value, PathList paths) {
  const json* v = first_path_value(value, paths);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return number_text(*v);
  return {};
}

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so INT64_MIN fits.
  std::int64_t acc = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -acc;
  }
  return acc;
}

std::int64_t path_i64(const json& value, PathList paths) {
  const json* v = first_path_value(value, paths);
  if (!v) return 0;
  if (v->is_string()) return parse_i64_text(v->get_ref<const std::string&>()).value_or(0);
  return json_i64(*v).value_or(0);
}

std::optional<double> parse_decimal_text(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t s = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - s;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t frac = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    frac = digits();
  }
  if (whole == 0 && frac == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

json money_fen(const json& value, PathList integer_paths, PathList text_paths) {
  if (const json* v = first_path_value(value, integer_paths)) {
    if (v->is_string()) {
      if (auto n = parse_i64_text(v->get_ref<const std::string&>())) return *n;
    } else if (auto n = json_i64(*v)) {
      return *n;
    }
  }
  std::string text = path_string(value, text_paths);
  erase_all(text, "\xC2\xA5");      // ¥
  erase_all(text, "\xEF\xBF\xA5");  // ￥
  erase_all(text, ",");
  auto amount = parse_decimal_text(text);
  if (!amount || !std::isfinite(*amount) || *amount < 0) return nullptr;
  double fen = std::round(*amount * 100.0);
  if (fen >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(fen);
}

std::string fix_image_url(std::string_view raw, const std::vector<std::string>& cdn_domains) {
  std::string text = text::trim(raw);
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') text = "https:" + text;
  auto url = url::parse_http_url(text);
  if (!url) return {};
  if (!url->username.empty() || !url->password.empty() || url->port) return {};
  if (!host_on_cdn(*url->host, cdn_domains)) return {};
  std::string out = "https://" + *url->host + url->path;
  if (url->query) out += "?" + *url->query;
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

std::string fix_image_url(std::string_view text) { return fix_image_url(text, *cdn_snapshot()); }

std::string pick_image_url(const json& value) {
  auto domains = cdn_snapshot();
  for (std::string_view path : {"mainPic", "picUrl", "imageUrl", "item.mainPic", "item.picUrl"}) {
    std::string url = fix_image_url(path_string(value, {path}), *domains);
    if (!url.empty()) return url;
  }
  for (std::string_view path : {"imageInfos", "item.imageInfos"}) {
    const json* infos = first_path_value(value, {path});
    if (!infos || !infos->is_array()) continue;
    for (int pass = 0; pass < 2; ++pass) {
      for (const json& info : *infos) {
        bool major = member(info, "major").is_boolean() && member(info, "major").get<bool>();
        if (major != (pass == 0)) continue;
        std::string url = fix_image_url(path_string(info, {"url", "picUrl"}), *domains);
        if (!url.empty()) return url;
      }
    }
  }
  return {};
}

Result<std::vector<json>> normalize_gateway_list(std::string_view kind, std::string_view account_id,
                                                 const json& reply) {
  const json* list = nullptr;
  json (*build)(const json&, std::string_view) = nullptr;
  const char* missing_id = nullptr;
  if (kind == "items") {
    list = first_path_value(reply, {"itemCards", "data.itemCards"});
    build = item_record;
    missing_id = "商品返回缺少 ID，未更新缓存";
  } else if (kind == "messages") {
    list = first_path_value(reply, {"messages", "messageList", "data.messages"});
    build = message_record;
    missing_id = "消息返回缺少 ID，未更新缓存";
  } else if (kind == "sessions") {
    list = first_path_value(reply, {"sessionList", "sessions", "data.sessionList"});
    build = session_record;
    missing_id = "会话返回缺少 ID，未更新缓存";
  } else {
    return fail("不支持的数据类型");
  }
  if (!list || !list->is_array()) return fail("接口响应结构与材料不一致，已保留原缓存；请等待字段适配");
  std::vector<json> out;
  out.reserve(list->size());
  for (const json& element : *list) {
    json record = build(element, account_id);
    if (json_str(record, "id").empty()) return fail(missing_id);
    out.push_back(std::move(record));
  }
  return out;
}

std::string order_status_label(std::string_view s) {
  if (s.empty()) return "状态待确认";
  if (s.size() == 2) {
    if (s == "11") return "待付款";
    if (s == "12") return "待发货";
    if (s == "21") return "已发货";
    if (s == "22") return "交易成功";
    if (s == "23") return "已退款";
    if (s == "24") return "交易关闭";
  }
  static const std::pair<std::string_view, std::string_view> rules[] = {
      {"交易成功", "交易成功"},   {"已退款", "已退款"},     {"退款中", "退款中"},
      {"交易关闭", "交易关闭"},   {"等待买家付款", "待付款"}, {"待付款", "待付款"},
      {"等待卖家发货", "待发货"}, {"已经付款", "待发货"},   {"待发货", "待发货"},
      {"等待买家收货", "已发货"}, {"卖家已发货", "已发货"}, {"已发货", "已发货"},
  };
  for (const auto& [word, label] : rules) {
    if (s.find(word) != std::string_view::npos) return std::string(label);
  }
  return std::string(s);
}

Result<json> normalize_order_detail(std::string_view account_id, std::string_view order_id, const json& reply) {
  std::string title = path_string(reply, {"trade.auctionTitle", "itemInfo.title", "item.title", "orderInfo.itemTitle", "title"});
  std::string status = path_string(
      reply, {"trade.orderStatusMsg", "trade.statusMsg", "orderStatusDesc", "statusDesc", "orderInfo.statusDesc", "orderStatus"});
  if (title.empty() && status.empty()) {
    return fail("订单详情响应结构待适配，未写入不完整订单；可在官方窗口查看");
  }
  json r = json::object();
  r["id"] = std::string(order_id);
  r["accountId"] = std::string(account_id);
  r["title"] = title;
  r["status"] = order_status_label(status);
  r["buyer"] = path_string(reply, {"trade.buyerNick", "buyerInfo.nick", "buyer.nick", "buyerNick"});
  r["buyerId"] = path_string(reply, {"trade.buyerId", "buyerInfo.userId", "buyerInfo.buyerId", "buyer.userId", "buyerId"});
  r["trackingNo"] = path_string(reply, {"trade.logisticsDO.logisticsNo", "logisticsInfo.mailNo", "logisticsInfo.expressNo",
                                        "logisticsInfo.logisticsNo", "logistics.mailNo", "logisticsNo", "expressNo"});
  r["logisticsCompany"] = path_string(reply, {"trade.logisticsDO.logisticsCompany", "logisticsInfo.companyName",
                                              "logisticsInfo.logisticsName", "logistics.companyName"});
  r["itemId"] = path_string(reply, {"trade.auctionId", "itemInfo.itemId", "item.itemId"});
  r["amountFen"] = money_fen(reply, {"payAmountFen", "orderInfo.payAmountFen"},
                             {"trade.totalFee", "payAmount", "orderInfo.payAmount"});
  std::string image = fix_image_url(path_string(reply, {"trade.auctionPictUrl"}));
  if (image.empty()) image = pick_image_url(member(reply, "itemInfo"));
  r["imageUrl"] = image;
  r["sellerId"] = path_string(reply, {"trade.sellerId", "sellerInfo.userId"});
  r["statusDescription"] = status;
  r["art"] = "box";
  r["updatedAt"] = now_ms();
  return r;
}

}  // namespace tandrel
