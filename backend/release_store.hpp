// The published release that the update feed and the download page describe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "database.hpp"
#include "http.hpp"

namespace tandrel::backend {

struct Release {
  std::string version;  // three dot-separated numbers
  std::string notes;
  std::map<std::string, std::string> platforms;  // key ("linux-x64") -> https download address
  std::int64_t published_at = 0;
};

class ReleaseStore {
 public:
  static Result<std::unique_ptr<ReleaseStore>> open(Database& db);
  Result<std::optional<Release>> latest();
  Status publish(const Release& release);

 private:
  explicit ReleaseStore(Database& db) : db_(db) {}
  Database& db_;
};

// The checked release of a publish command: version, notes of at most 8000
// characters, platform keys of a-z 0-9 - and https addresses (normalised).
Result<Release> checked_release(std::string version, std::string notes,
                                const std::map<std::string, std::string>& platforms, std::int64_t now);

}  // namespace tandrel::backend
