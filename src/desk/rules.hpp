// Keyword auto-reply rules: saving, testing and removing them, and the pass
// that turns the newest buyer message of each conversation into a reply draft.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"
#include "core/service.hpp"

namespace tandrel::desk {

// A JSON integer that fits int64; anything else (fractions, texts, null,
// integers above the signed range) is 0.
std::int64_t int64_or_zero(const json& value);

// True when the rule is enabled (JSON true) and its usable keywords match the
// text by its matchMode ("all", "exact", anything else: "any"). Case-insensitive
// with full Unicode lower-casing; text and keywords are trimmed first.
bool rule_matches(const json& rule, std::string_view text);

// Stable, larger `priority` first.
void sort_rules_by_priority(std::vector<json>& rules);

// The rules of `shop_id` that match `text`, in the given order.
std::vector<json> retain_matching_rules(std::vector<json> rules, std::string_view shop_id, std::string_view text);

// True when some element is not a string, is longer than 100 bytes (before
// trimming) or is blank after trimming.
bool any_invalid_short_text(const json::array_t& elements);

// shop:conversation:message:rule, the key that answers a message once per rule.
std::string dedup_key(std::string_view shop_id, std::string_view session_id, std::string_view message_id,
                      std::string_view rule_id);

ActionResult rule_save(service::State& state, const json& payload);
ActionResult rule_test(service::State& state, const json& payload);
ActionResult rule_remove(service::State& state, const json& payload);
// The action rule_run: one pass over the shop's conversations in one transaction.
ActionResult run_rules(service::State& state, const json& payload);

}  // namespace tandrel::desk
