// Replies that are already JSON text. The workspace snapshot is assembled from
// stored bodies (canonical JSON text) without parsing them; the text travels
// inside an ActionResult as a json value of a marker type and is written to
// the page as it is. Every helper here also accepts an ordinary json value, so
// callers need not care which form a reply has.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "core/action.hpp"

namespace tandrel::raw_json {

// Wraps JSON text (the caller vouches that it is valid JSON) in the marker value.
json wrap(std::string text);
// The same without a copy: the buffer becomes the value's own. Extra capacity
// lets set_member work without reallocating.
json wrap_bytes(std::vector<std::uint8_t> bytes);
// True for a value made by wrap().
bool is_raw(const json& value);
// The wrapped text; empty for any other value.
std::string_view text(const json& value);

// The reply as JSON text: the wrapped text as it is, or the canonical dump.
// The request layer writes replies with this.
std::string to_text(const json& reply);
// The reply as an ordinary json value (parses a wrapped text once). For tests
// and for callers that must inspect a reply; a damaged text fails with the
// reader's display text.
Result<json> to_value(const json& reply);

// Sets the top-level member `key` of an object reply, replacing a member of
// that name. A wrapped object keeps its members in ascending key order. A reply
// that is not an object is left unchanged.
void set_member(json& reply, std::string_view key, const json& value);

// Keeps, in every top-level array of an object reply, only the elements whose
// member ("id" under "accounts", "accountId" under every other key) is a
// string equal to `account_id`; other members and non-object replies stay as
// they are. Works on both forms and answers the same form it was given.
json filter_by_account(const json& reply, std::string_view account_id);

// Strict check of one JSON text (RFC 8259, valid UTF-8 in strings).
bool valid(std::string_view text);

// Appends `s` as a JSON string literal, escaped like the canonical dump.
void append_string(std::string& out, std::string_view s);

}  // namespace tandrel::raw_json
