// Start-up repair: fills empty image fields of stored items and conversations
// from the cached raw marketplace payloads. Never overwrites a non-empty field.
#include <string>
#include <tuple>
#include <vector>

#include "market/normalize.hpp"
#include "app/startup.hpp"

namespace tandrel {

namespace {

// Fills `field` of the stored record (kind, account, id) when it is empty.
// A read failure leaves the record alone; a write failure is returned.
Status fill_if_empty(Db& db, std::string_view kind, const std::string& account, const std::string& id,
                     std::string_view field, const std::string& url) {
  auto stored = get_record(db, kind, account, id);
  if (!stored) return {};
  json body = std::move(*stored);
  if (!json_str(body, field).empty()) return {};
  // A stored body that is not an object cannot take the field; leave it as it is.
  if (!body.is_object()) return {};
  body[std::string(field)] = url;
  return put_record(db, kind, account, id, body);
}

}  // namespace

Status repair_payload_images(Db& db) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  {
    auto stmt = db.prepare(
        "SELECT account,id,body FROM records WHERE kind='sync_payloads' AND id IN ('items','sessions')");
    if (!stmt) return stmt.failure();
    while (true) {
      auto row = stmt->step();
      if (!row) return row.failure();
      if (!*row) break;
      rows.emplace_back(stmt->column_text(0), stmt->column_text(1), stmt->column_text(2));
    }
  }

  auto tx = Transaction::begin(db);
  if (!tx) return tx.failure();
  for (const auto& [account, kind, text] : rows) {
    json payload = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) continue;
    auto records = normalize_gateway_list(kind, account, payload);
    if (!records) continue;
    const bool sessions = kind == "sessions";
    const std::string_view field = sessions ? "itemImageUrl" : "imageUrl";
    for (const json& record : *records) {
      std::string url = json_str(record, field);
      if (url.empty()) continue;
      if (auto st = fill_if_empty(db, kind, account, json_str(record, "id"), field, url); !st) {
        return tx->abort(st.error());
      }
      if (sessions) {
        if (auto st = fill_if_empty(db, "items", account, json_str(record, "itemId"), "imageUrl", url); !st) {
          return tx->abort(st.error());
        }
      }
    }
  }
  return tx->commit();
}

}  // namespace tandrel
