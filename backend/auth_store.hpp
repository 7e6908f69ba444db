// Sign-in attempts and bearer sessions. Secrets (the session token, the
// attempt proof) are kept only as their SHA-256.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database.hpp"

namespace tandrel::backend {

struct AttemptRow {
  std::string id;
  std::string proof_hash;  // raw 32 bytes as lower-case hex
  std::int64_t expires_at = 0;
  std::optional<std::string> approved_user;
};

// Who opens an attempt: the sender a per-sender limit counts, and the
// network between which a full table is shared out.
struct AttemptSender {
  std::string sender;
  std::string network;
};
// A peer address's sender (`client_group`) and network (`site_group`).
AttemptSender attempt_sender(std::string_view peer);

// How many sign-in attempts may be open at once.
struct AttemptLimits {
  std::int64_t per_sender = 0;
  std::int64_t total = 0;
};

struct SessionRow {
  std::string token_hash;
  std::string user_id;
  std::int64_t expires_at = 0;
};

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // Opens an attempt outside any limit, under no sender.
  virtual Status add_attempt(const AttemptRow& attempt, std::int64_t now) = 0;
  // Opens `attempt` for `from` within `limits`, in one transaction with the
  // counts. Past the sender's limit its own oldest unapproved attempt gives
  // way. In a full table the network holding most attempts gives way (the
  // starter's own network when it would hold as many with the new one), and
  // within it the sender holding most; of that sender the oldest unapproved
  // attempt goes. Among equal holders the one whose oldest unapproved
  // attempt is newest gives way: one start from each of many networks drops
  // the flood's own latest, never an attempt waiting for the operator.
  // Holders with nothing unapproved are passed over. Expired attempts go in
  // the same transaction: a start is one commit. false: every attempt that
  // could give way is approved; nothing opened.
  virtual Result<bool> open_attempt(const AttemptRow& attempt, const AttemptSender& from, std::int64_t now,
                                    const AttemptLimits& limits) = 0;
  virtual Result<std::optional<AttemptRow>> find_attempt(const std::string& id) = 0;
  // false: no such attempt, or it has expired.
  virtual Result<bool> approve_attempt(const std::string& id, const std::string& user_id, std::int64_t now) = 0;
  // Consumes an approved attempt and opens the session in one transaction,
  // dropping expired sessions in it; false when the attempt is gone
  // (consumed by a concurrent poll).
  virtual Result<bool> consume_into_session(const std::string& attempt_id, const SessionRow& session,
                                            std::int64_t now) = 0;
  virtual Result<std::optional<SessionRow>> find_session(const std::string& token_hash) = 0;
  virtual Status remove_session(const std::string& token_hash) = 0;
};

std::unique_ptr<AuthStore> sqlite_auth_store(Database& db);

}  // namespace tandrel::backend
