/*
 * Holds one table of record kinds and their field names and answers every question about them from
 * it. The kind list, the kind test and the field lookup all derive from that table, so a kind
 * added there is known to all three. Normalising a record walks the kind's fields and copies over
 * only values of an accepted shape; parsing a key runs the kind test and the id check on a
 * record's three identifying members. Nothing here changes after start-up, and the spans handed
 * out point at static arrays, so callers may keep them.
 */
#include "sync_forms.hpp"

#include <array>

#include "json.hpp"

namespace tandrel::cloud {

namespace {

using Fields = std::span<const std::string_view>;

constexpr std::string_view kAccounts[] = {"id", "accountId", "name", "mode", "avatarUrl"};
constexpr std::string_view kItems[] = {"id",     "accountId", "title", "category", "priceFen", "imageUrl",
                                       "status", "updatedAt", "views", "browse",   "want",     "art"};
constexpr std::string_view kOrders[] = {"id",        "accountId",  "title",       "status",
                                        "buyer",     "buyerId",    "sellerId",    "itemId",
                                        "amountFen", "imageUrl",   "trackingNo",  "logisticsCompany",
                                        "updatedAt", "statusDescription", "sessionId", "peerId",
                                        "art"};
constexpr std::string_view kRentalSettings[] = {"id", "accountId", "enabled"};
constexpr std::string_view kRentalDevices[] = {"id",    "accountId", "name",      "serialNumber",
                                               "status", "itemId",   "group",     "tags",
                                               "photoData", "note",  "version",   "updatedAt"};
constexpr std::string_view kRentals[] = {"id",         "accountId",       "orderId",       "deviceIds",
                                         "shipOutDate", "rentalStartDate", "rentalEndDate", "returnToWarehouseDate",
                                         "status",     "note",            "version",       "updatedAt",
                                         "closedAt",   "completedAt"};
constexpr std::string_view kSessions[] = {
    "id",        "accountId", "cid",       "source",      "buyer",         "buyerId",  "avatarUrl",
    "itemId",    "itemTitle", "itemImageUrl", "sellerId", "orderId",       "sessionType", "userType",
    "peerType",  "notification", "recipients", "lastMessageId", "lastText", "unread",  "time",
    "sortTime",  "topRank",   "tradeStatus", "tradeStyle"};
constexpr std::string_view kMessages[] = {"id",     "accountId", "sessionId", "source",  "text",     "mine", "time",
                                          "imageUrl", "isTip",   "readStatus", "sender", "delivery", "card"};
constexpr std::string_view kRules[] = {"id", "accountId", "name", "keywords", "reply", "enabled", "matchMode",
                                       "priority"};
constexpr std::string_view kDrafts[] = {"id", "accountId", "sessionId", "text", "time", "ruleId"};
constexpr std::string_view kQuickReplies[] = {"id", "accountId", "name", "text", "group", "shortcut", "updatedAt"};
constexpr std::string_view kCustomers[] = {"id", "accountId", "name", "note", "tags", "updatedAt"};
constexpr std::string_view kChatSettings[] = {"id", "accountId", "suggest", "sound", "updatedAt"};
constexpr std::string_view kSessionMeta[] = {"id", "accountId", "pinned", "done"};

// Ties a kind's name to its field list. Both members are views into static data, so copying a row
// copies no text.
struct KindFields {
  std::string_view kind;
  Fields fields;
};

// The size is written out, so it must follow the rows: a fifteenth row fails to compile, while a
// removed row leaves an empty one behind, which would put an empty name into the kind list.
constexpr std::array<KindFields, 14> kTable = {{
    {"accounts", kAccounts},
    {"items", kItems},
    {"orders", kOrders},
    {"rentalSettings", kRentalSettings},
    {"rentalDevices", kRentalDevices},
    {"rentals", kRentals},
    {"sessions", kSessions},
    {"messages", kMessages},
    {"rules", kRules},
    {"drafts", kDrafts},
    {"quickReplies", kQuickReplies},
    {"customers", kCustomers},
    {"chatSettings", kChatSettings},
    {"sessionMeta", kSessionMeta},
}};

// Built at compile time from the table, so names and order cannot drift from it. Its size must
// match as well: too small stops the build, too large leaves empty names at the end.
constexpr std::array<std::string_view, 14> kKinds = [] {
  std::array<std::string_view, 14> out{};
  for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].kind;
  return out;
}();

// Decided by field name alone, whatever the kind. A new list field must be named here too, or its
// arrays are dropped from the synced form.
bool array_field(std::string_view name) {
  return name == "deviceIds" || name == "tags" || name == "keywords" || name == "recipients";
}

// An empty array passes, so a cleared list still reaches the synced form as [].
bool all_strings(const json& array) {
  for (const auto& e : array)
    if (!e.is_string()) return false;
  return true;
}

// Always gives the same three members: one that is absent or not a string becomes "", and any
// other member is left out. {"title":"A","button":3} becomes title "A", description "" and button
// "".
json card_form(const json& card) {
  auto text = [&card](const char* key) -> json {
    auto it = card.find(key);
    return it != card.end() && it->is_string() ? *it : json("");
  };
  return json{{"title", text("title")}, {"description", text("description")}, {"button", text("button")}};
}

// Plain ranges keep the answer independent of the locale. Taking the byte as unsigned puts the
// bytes of multi-byte characters at 0x80 and above, outside each range.
bool id_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
         c == ':' || c == '@' || c == '-';
}

}  // namespace

std::span<const std::string_view> synced_kinds() { return kKinds; }

// An unknown kind is recognised by its empty field list, so each table row needs at least one
// field.
bool is_synced_kind(std::string_view kind) { return !synced_fields(kind).empty(); }

std::span<const std::string_view> synced_fields(std::string_view kind) {
  for (const auto& k : kTable)
    if (k.kind == kind) return k.fields;
  return {};
}

// Fields that are absent or have an unaccepted shape are skipped without an error. For
// "rentalDevices", {"id":"d1","tags":["a",1],"x":2} gives {"id":"d1"}: one number spoils the whole
// tags list, and x is not a field of that kind. Types are not matched to fields, so a numeric id
// would be kept as a number.
json normalize_sync_record(std::string_view kind, const json& body) {
  json out = json::object();
  if (!body.is_object()) return out;
  for (std::string_view field : synced_fields(kind)) {
    auto it = body.find(field);
    if (it == body.end()) continue;
    const json& v = *it;
    // Only an object is reduced here; a card that is null or a plain string falls through to the
    // next branch and is copied unchanged.
    if (field == "card" && v.is_object()) {
      out[std::string(field)] = card_form(v);
    } else if (v.is_null() || v.is_boolean() || v.is_number() || v.is_string()) {
      out[std::string(field)] = v;
    } else if (v.is_array() && array_field(field) && all_strings(v)) {
      out[std::string(field)] = v;
    }
  }
  return out;
}

bool valid_sync_id(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (unsigned char c : text)
    if (!id_char(c)) return false;
  return true;
}

// An empty member fails the id check. The "demo-" prefix is refused for the account only, and case
// counts: an id may start with it.
Result<SyncKey> parse_sync_key(const json& record) {
  SyncKey key{json_str(record, "kind"), json_str(record, "accountId"), json_str(record, "id")};
  if (!is_synced_kind(key.kind) || !valid_sync_id(key.account_id) || !valid_sync_id(key.id) ||
      key.account_id.starts_with("demo-"))
    return fail("云端记录类型或编号无效");
  return key;
}

}  // namespace tandrel::cloud
