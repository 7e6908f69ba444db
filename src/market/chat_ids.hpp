// Chat user ids ("digits@pellow") and the null-safe member reader the chat
// parsers share.
#pragma once

#include <string_view>

#include "core/action.hpp"

namespace tandrel {

inline constexpr std::string_view kImSuffix = "@pellow";

// The id with one trailing "@pellow" removed.
inline std::string_view without_im_suffix(std::string_view id) {
  if (id.size() >= kImSuffix.size() && id.substr(id.size() - kImSuffix.size()) == kImSuffix) {
    id.remove_suffix(kImSuffix.size());
  }
  return id;
}

// The seller's own chat id: the shop id without every leading "live-".
inline std::string_view seller_chat_id(std::string_view shop_id) {
  while (shop_id.substr(0, 5) == "live-") shop_id.remove_prefix(5);
  return shop_id;
}

// The member, or null when it is absent or `v` is no object.
inline const json& member_of(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

}  // namespace tandrel
