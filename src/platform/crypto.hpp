// Digests, ids, Base64 and the data protection of secrets at rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tandrel::crypto {

std::string md5_hex(std::string_view data);           // 32 lower-case hex
std::string sha256_raw(std::string_view data);         // 32 raw bytes
std::string sha256_hex(std::string_view data);
std::string base64_encode(std::string_view data);     // standard alphabet, padded
// Strict: standard alphabet, correct padding, no white space.
Result<std::string> base64_decode(std::string_view text);
std::string uuid_v4();                                  // from the OS random source
std::string random_bytes(std::size_t n);

// Where a repair of the key file stopped, so the user can be told the real cause.
struct KeyRepairFault {
  enum class Step {
    kRead,      // the key may not be read for now: left as it is
    kLock,      // the repair's lock file could not be opened or locked
    kSetAside,  // the unusable key could not be renamed
    kCreate,    // set aside, but no new key could be made
  };
  Step step = Step::kRead;
  int error = 0;      // errno of the failed call
  std::string path;   // the file the step failed on
  std::string aside;  // kCreate: where the unusable key now is
};

// AES-256-GCM under a per-user key file kept in `key_dir` (0700 folder, 0600 file),
// made on first use. Form: "v1:" + Base64(nonce | ciphertext | tag).
class DataProtection {
 public:
  explicit DataProtection(std::string key_dir);
  // The default key folder: $XDG_CONFIG_HOME/local.pellow.assistant (or ~/.config/...).
  static DataProtection& user_default();
  Result<std::string> protect(std::string_view plain);
  // Fails with "本地登录凭据格式异常，请重新登录" when the value cannot be unprotected.
  Result<std::string> unprotect(std::string_view stored);
  static bool is_protected_form(std::string_view stored);
  // A key file that can never serve (read and empty or of another length, not a file, a link to nothing) is kept
  // beside itself under a new name and a new key is made: what it protected is lost either way, and the user can
  // sign in again at once. Answers that new name, or none when there was nothing to repair. A key this user may
  // not read for now is left where it is: the failure says so and names it, in the user's words.
  // `fault`, when given, says where a failed repair stopped.
  Result<std::optional<std::string>> replace_unusable_key(KeyRepairFault* fault = nullptr);

 private:
  std::string folder() const;
  Result<std::string> key();
  // Reads the key; with `create`, makes it when there is none yet, or
  // replaces one that can never serve.
  Result<std::string> load_key(bool create);
  std::string dir_;  // empty: the user's default folder, resolved at each use
};

}  // namespace tandrel::crypto
