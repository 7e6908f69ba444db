/*
 * Stores keyword rules and applies them to conversations to produce reply drafts. rule_save
 * normalizes a payload into the record that rule_matches later reads, and rule_test filters the
 * stored rules against a sample text without writing. run_rules loads rules, messages and sessions
 * under one database lock, sorts the rules by priority and lets draft_from_rules pick the newest
 * message per conversation and the first matching rule. Drafts, dedup keys and the audit entry
 * share one transaction, so they are kept or dropped together.
 */
#include "desk/rules.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "desk/desk_records.hpp"
#include "platform/text.hpp"
#include "desk/shops.hpp"

namespace tandrel::desk {
namespace {

// Applied to keywords and message texts alike, so the two can be compared byte by byte.
std::string fold(std::string_view s) { return text::to_lower(text::trim(s)); }

// Yields the usable keywords of a rule: string elements, trimmed and
// lower-cased, blanks skipped.
class KeywordCursor {
 public:
  // Keeps a pointer into the rule, which must outlive the cursor and stay unchanged. A rule
  // without a keywords array leaves it null and yields nothing.
  explicit KeywordCursor(const json& rule) {
    if (rule.is_object()) {
      auto it = rule.find("keywords");
      if (it != rule.end() && it->is_array()) list_ = &*it;
    }
  }
  bool next_keyword(std::string& out) {
    if (!list_) return false;
    while (index_ < list_->size()) {
      // The index moves on before the element is judged, so a skipped one is not visited again:
      // [5, " ", " Hi "] yields only "hi".
      const json& element = (*list_)[index_++];
      if (!element.is_string()) continue;
      out = fold(element.get_ref<const std::string&>());
      if (!out.empty()) return true;
    }
    return false;
  }

 private:
  const json* list_ = nullptr;
  std::size_t index_ = 0;
};

// Together with is_json_false this leaves a third case: an absent or non-boolean member is neither
// true nor false.
bool is_json_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_json_false(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// Returns a reference into `object`, which must therefore outlive the result; the shared null
// stands in for an absent member or a non-object.
const json& member_or_null(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// True when a draft row exists for the conversation, whatever its body holds:
// a draft the pass cannot read must not be overwritten either.
Result<bool> draft_exists(Db& db, std::string_view shop_id, std::string_view session_id) {
  auto stmt = db.prepare("SELECT 1 FROM records WHERE kind='drafts' AND account=?1 AND id=?2");
  if (!stmt) return stmt.failure();
  stmt->bind(1, shop_id).bind(2, session_id);
  // A step that yields a row means the draft exists.
  return stmt->step();
}

// Inserts the key; false when it was already known.
Result<bool> claim_dedup(Db& db, const std::string& key) {
  auto stmt = db.prepare("INSERT OR IGNORE INTO dedup VALUES(?1)");
  if (!stmt) return stmt.failure();
  stmt->bind(1, key);
  if (auto st = stmt->run(); !st) return st.failure();
  // OR IGNORE makes a known key succeed without inserting, so the change count is what tells new
  // from known.
  return db.changes() > 0;
}

// The pass over one shop inside the open transaction; adds to `count`.
Status draft_from_rules(const std::string& shop_id, const std::vector<json>& rules, const std::vector<json>& messages,
                        const std::vector<json>& sessions, Db& db, std::int64_t& count) {
  // Newest message per conversation of this shop: greatest time, the later
  // stored one on a tie.
  std::unordered_map<std::string, const json*> newest;
  // Kept in step with `newest`, whose pointers refer into `messages`; that vector must not change
  // during the pass.
  std::unordered_map<std::string, std::int64_t> newest_time;
  for (const json& m : messages) {
    if (json_str(m, "accountId") != shop_id) continue;
    const std::string& session_id = json_str(m, "sessionId");
    std::int64_t t = int64_or_zero(member_or_null(m, "time"));
    auto it = newest_time.find(session_id);
    // The >= lets the later one win: with times 5, 9, 9 the third message is taken. A message
    // without a usable time counts as 0.
    if (it == newest_time.end() || t >= it->second) {
      newest_time[session_id] = t;
      newest[session_id] = &m;
    }
  }

  for (const json& session : sessions) {
    if (json_str(session, "accountId") != shop_id) continue;
    const std::string& session_id = json_str(session, "id");
    auto found = newest.find(session_id);
    if (found == newest.end()) continue;
    const json& message = *found->second;
    // Only an explicit false passes, so a message without the flag gets no draft. If the newest
    // message is the shop's own, the conversation is left alone even when older ones are
    // unanswered.
    if (!is_json_false(message, "mine")) continue;
    // Checked before the key is claimed, so an existing draft does not use up the key of a message
    // that was not answered.
    auto has_draft = draft_exists(db, shop_id, session_id);
    if (!has_draft) return has_draft.failure();
    if (*has_draft) continue;
    const std::string& message_text = json_str(message, "text");
    const json* rule = nullptr;
    // The rules arrive sorted, so the first match is the one with the highest priority. Rules of
    // other shops are in the list too and are passed over here.
    for (const json& r : rules) {
      if (json_str(r, "accountId") == shop_id && rule_matches(r, message_text)) {
        rule = &r;
        break;
      }
    }
    if (!rule) continue;
    // The key outlives the draft: after a draft is removed, the same message and rule do not
    // produce it again, while a newer message or another rule still can.
    auto fresh = claim_dedup(db, dedup_key(shop_id, session_id, json_str(message, "id"), json_str(*rule, "id")));
    if (!fresh) return fresh.failure();
    if (!*fresh) continue;
    // The conversation id is also the record id, so a conversation has at most one draft.
    json draft = {
        {"id", session_id},
        {"sessionId", session_id},
        {"accountId", shop_id},
        {"text", member_or_null(*rule, "reply")},
        {"time", now_ms()},
        {"rule", member_or_null(*rule, "id")},
    };
    if (auto st = put_record(db, "drafts", shop_id, session_id, draft); !st) return st;
    ++count;
  }
  return {};
}

}  // namespace

std::int64_t int64_or_zero(const json& value) {
  // Tested first because is_number_integer is true for unsigned numbers as well;
  // 9223372036854775808 would otherwise reach the signed conversion. It gives 0 here.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                    : 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

bool rule_matches(const json& rule, std::string_view text_in) {
  if (!is_json_true(rule, "enabled")) return false;
  std::string subject = fold(text_in);
  // Gathered before matching so that an empty list can be refused: all_of over nothing is true,
  // and a rule in mode "all" without usable keywords would match every text.
  std::vector<std::string> keywords;
  KeywordCursor cursor(rule);
  for (std::string k; cursor.next_keyword(k);) keywords.push_back(std::move(k));
  if (keywords.empty()) return false;
  const std::string& mode = json_str(rule, "matchMode");
  // A plain substring test with no word boundaries, so "art" is found in "cart". For "Is it
  // available" and the keywords "available" and "price", mode "any" matches and "all" does not.
  auto contains = [&](const std::string& k) { return subject.find(k) != std::string::npos; };
  if (mode == "all") return std::all_of(keywords.begin(), keywords.end(), contains);
  if (mode == "exact") {
    // The whole trimmed text must equal one of the keywords: " Hello " matches "hello", but "hello
    // there" does not.
    return std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return k == subject; });
  }
  return std::any_of(keywords.begin(), keywords.end(), contains);
}

void sort_rules_by_priority(std::vector<json>& rules) {
  // Stability keeps equal priorities in the order they were listed, which decides the rule
  // draft_from_rules picks. A rule without an integer priority sorts as 0.
  std::stable_sort(rules.begin(), rules.end(), [](const json& a, const json& b) {
    return int64_or_zero(member_or_null(a, "priority")) > int64_or_zero(member_or_null(b, "priority"));
  });
}

std::vector<json> retain_matching_rules(std::vector<json> rules, std::string_view shop_id, std::string_view text_in) {
  // erase_if keeps the order of what remains. The shop is compared first, so keywords are matched
  // only for its own rules.
  std::erase_if(rules, [&](const json& r) { return json_str(r, "accountId") != shop_id || !rule_matches(r, text_in); });
  return rules;
}

bool any_invalid_short_text(const json::array_t& elements) {
  return std::any_of(elements.begin(), elements.end(), [](const json& e) {
    if (!e.is_string()) return true;
    const auto& s = e.get_ref<const std::string&>();
    // The length is in bytes, as the error text of rule_save says: 33 Chinese characters of three
    // bytes each make 99 and pass, 34 make 102 and fail.
    return s.size() > 100 || text::trim(s).empty();
  });
}

std::string dedup_key(std::string_view shop_id, std::string_view session_id, std::string_view message_id,
                      std::string_view rule_id) {
  std::string key;
  // The 3 is for the three colons, so the appends need no further allocation. Parts s1, c2, m3 and
  // r4 give "s1:c2:m3:r4".
  key.reserve(shop_id.size() + session_id.size() + message_id.size() + rule_id.size() + 3);
  key.append(shop_id).append(":").append(session_id).append(":").append(message_id).append(":").append(rule_id);
  return key;
}

// Checks the whole payload before it takes the database lock, and returns the record as stored.
// Unknown payload members are not carried over, because the rule is built field by field.
ActionResult rule_save(service::State& state, const json& payload) {
  auto shop_id = required_str(payload, "accountId", 100);
  if (!shop_id) return shop_id.failure();
  if (auto shop = load_account(state, *shop_id); !shop) return shop.failure();
  auto given = given_or_new_id(payload);
  if (!given) return given.failure();
  const std::string& id = *given;
  const json& keywords = member_or_null(payload, "keywords");
  // An absent keywords member arrives as null and is refused here, which also makes the array
  // reference below valid.
  if (!keywords.is_array()) return fail("请填写关键词");
  const auto& list = keywords.get_ref<const json::array_t&>();
  if (list.empty() || list.size() > 20 || any_invalid_short_text(list)) {
    return fail("请输入 1 至 20 个有效关键词，每个不超过 100 字节");
  }
  auto name = required_str(payload, "name", 120);
  if (!name) return name.failure();
  auto reply = required_str(payload, "reply", 4000);
  if (!reply) return reply.failure();
  const json& enabled = member_or_null(payload, "enabled");
  const std::string& mode = json_str(payload, "matchMode");
  // Out-of-range priorities are pulled in, not refused: 250 becomes 100, -5 becomes 0, and a
  // fraction such as 7.5 counts as 0.
  std::int64_t priority = std::clamp<std::int64_t>(int64_or_zero(member_or_null(payload, "priority")), 0, 100);
  // Optional members get defaults: enabled is true unless a boolean says otherwise, and an unknown
  // matchMode is stored as "any". Keywords are stored as typed, since matching folds them each
  // time.
  json rule = {
      {"id", id},
      {"accountId", *shop_id},
      {"name", *name},
      {"keywords", keywords},
      {"reply", *reply},
      {"enabled", enabled.is_boolean() ? enabled.get<bool>() : true},
      {"matchMode", mode == "all" ? "all" : mode == "exact" ? "exact" : "any"},
      {"priority", priority},
  };
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  // The stored record is read and checked against the payload under the same lock as the write, so
  // no other holder of the lock can change it in between.
  auto stored = find_record(db->db(), "rules", *shop_id, id);
  if (!stored) return stored.failure();
  if (auto st = check_base(*stored ? &**stored : nullptr, payload); !st) return st.failure();
  if (auto st = put_record(db->db(), "rules", *shop_id, id, rule); !st) return st.failure();
  return rule;
}

// Returns each matching rule in stored order, without the priority sort of run_rules, so the first
// entry need not be the one a pass would use. Disabled rules do not appear.
ActionResult rule_test(service::State& state, const json& payload) {
  auto shop_id = required_str(payload, "accountId", 100);
  if (!shop_id) return shop_id.failure();
  if (auto shop = load_account(state, *shop_id); !shop) return shop.failure();
  auto sample = required_str(payload, "text", 8000);
  if (!sample) return sample.failure();
  // The lambda releases the lock before the matching starts.
  Result<std::vector<json>> rules = [&]() -> Result<std::vector<json>> {
    auto db = lock_db(state.store());
    if (!db) return db.failure();
    return list_records(db->db(), "rules");
  }();
  if (!rules) return rules.failure();
  json matches = json::array();
  for (auto& r : retain_matching_rules(std::move(*rules), *shop_id, *sample)) matches.push_back(std::move(r));
  return json{{"matches", std::move(matches)}};
}

ActionResult rule_remove(service::State& state, const json& payload) {
  auto shop_id = required_str(payload, "accountId", 100);
  if (!shop_id) return shop_id.failure();
  auto id = required_str(payload, "id", 100);
  if (!id) return id.failure();
  auto db = lock_db(state.store());
  if (!db) return db.failure();
  if (auto st = delete_record(db->db(), "rules", *shop_id, *id); !st) return st.failure();
  return json{{"ok", true}};
}

ActionResult run_rules(service::State& state, const json& payload) {
  auto shop_id = required_str(payload, "accountId", 100);
  if (!shop_id) return shop_id.failure();
  if (auto shop = load_account(state, *shop_id); !shop) return shop.failure();

  // Held until the function returns, so what is read here stays current for other users of the
  // lock until the drafts are written.
  auto guard = lock_db(state.store());
  if (!guard) return guard.failure();
  Db& db = guard->db();
  // The three lists cover all shops; draft_from_rules picks out the records of this one.
  auto rules = list_records(db, "rules");
  if (!rules) return rules.failure();
  sort_rules_by_priority(*rules);
  auto messages = list_records(db, "messages");
  if (!messages) return messages.failure();
  auto sessions = list_records(db, "sessions");
  if (!sessions) return sessions.failure();

  auto tx = Transaction::begin(db);
  if (!tx) return tx.failure();
  std::int64_t count = 0;
  // Aborting also takes back the dedup keys claimed so far, so a later run can answer the same
  // messages.
  if (auto st = draft_from_rules(*shop_id, *rules, *messages, *sessions, db, count); !st) {
    return tx->abort(st.error());
  }
  // Written inside the transaction and also when the count is 0, so each committed pass leaves an
  // entry that agrees with its drafts.
  if (auto st = append_audit(db, *shop_id, "规则生成草稿", "success",
                             "生成 " + std::to_string(count) + " 条草稿，未发送消息");
      !st) {
    return tx->abort(st.error());
  }
  if (auto st = tx->commit(); !st) return st.failure();
  return json{{"count", count}};
}

}  // namespace tandrel::desk
