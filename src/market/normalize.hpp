// Marketplace JSON into the desk's record shapes. Every field comes from an
// ordered list of dotted candidate paths; the first present non-null value wins.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"

namespace tandrel {

using PathList = std::initializer_list<std::string_view>;

// The image CDN domains every stored image address must belong to.
void set_image_cdn_domains(std::vector<std::string> domains);
std::vector<std::string> image_cdn_domains();

// Walks objects only; null at the end counts as missing.
const json* first_path_value(const json& value, PathList paths);
std::string path_string(const json& value, PathList paths);
std::int64_t path_i64(const json& value, PathList paths);
// An integer amount in fen, or null.
json money_fen(const json& value, PathList integer_paths, PathList text_paths);

// "+"/"-" and digits only, within int64; nullopt otherwise.
std::optional<std::int64_t> parse_i64_text(std::string_view text);
// Optional sign, digits with an optional point, optional exponent; nothing else.
std::optional<double> parse_decimal_text(std::string_view text);

// An https address on the image CDN, or the empty text.
std::string fix_image_url(std::string_view text, const std::vector<std::string>& cdn_domains);
std::string fix_image_url(std::string_view text);
std::string pick_image_url(const json& value);

// kind: "items", "messages" or "sessions". The whole list or one refusal text.
Result<std::vector<json>> normalize_gateway_list(std::string_view kind, std::string_view account_id,
                                                 const json& reply);

// The desk's order state for a marketplace status text.
std::string order_status_label(std::string_view status_text);
Result<json> normalize_order_detail(std::string_view account_id, std::string_view order_id, const json& reply);

}  // namespace tandrel
