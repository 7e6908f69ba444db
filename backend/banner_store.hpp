// The home-page banner configuration: one document with its version, replaced
// whole by an operator at the version they last read.
#pragma once

#include <cstdint>
#include <optional>

#include "database.hpp"
#include "http.hpp"

namespace tandrel::backend {

struct BannerConfig {
  json banners = json::array();
  std::int64_t interval_seconds = 5;
  std::int64_t version = 0;  // 0: never saved
  std::int64_t updated_at = 0;
};

class BannerStore {
 public:
  static Result<std::unique_ptr<BannerStore>> open(Database& db);
  Result<BannerConfig> read();
  // The stored version alone (0: never saved): cheap enough for every request.
  Result<std::int64_t> version();
  // Replaces the configuration when `expected` is the stored version; none
  // when it is not. A banner keeps its version while it stays the same and
  // gets the next one when it changes.
  Result<std::optional<BannerConfig>> replace(json banners, std::int64_t interval_seconds, std::int64_t expected,
                                              const std::string& user_id, std::int64_t now);

 private:
  explicit BannerStore(Database& db) : db_(db) {}
  Database& db_;
};

// The checked banner list of an operator's save, or none for bad input.
std::optional<json> checked_banners(const json& banners);

}  // namespace tandrel::backend
