/*
 * Applies records pulled from the cloud to the local database and keeps the per-user sync state in
 * step. An element is parsed into a key, a version and a payload, then compared with the local
 * record, the last agreed payload and the queued push. The outcome is to ignore it, note the
 * agreement, store a conflict, or overwrite the local record. A null payload stands for a deletion
 * throughout, so deletions go through the same comparisons as edits.
 */
#include "maker/sync_apply.hpp"

#include <limits>

#include "platform/json.hpp"

namespace tandrel::cloud {

namespace {

// The pulled element as it is kept in a conflict row: its six members as sent.
json conflict_element(const json& element) {
  // A member missing from the element stays missing in the row instead of becoming null.
  json out = json::object();
  for (const char* key : {"kind", "accountId", "id", "version", "deleted", "data"}) {
    auto it = element.find(key);
    if (it != element.end()) out[key] = *it;
  }
  return out;
}

using Remote = PulledRecord;

// Writes the pulled synced fields over the local body, keeping its other fields.
Status write_local(Db& db, const Remote& r) {
  auto stored = find_record(db, r.key.kind, r.key.account_id, r.key.id);
  json body = stored && *stored && (*stored)->is_object() ? std::move(**stored) : json::object();
  // A synced field absent from the payload is erased locally, so removals travel too. With synced
  // fields a and b, local {a:1, b:2, x:3} and payload {a:5} give {a:5, x:3}.
  for (std::string_view field : synced_fields(r.key.kind)) {
    const std::string name(field);
    auto it = r.payload.find(name);
    if (it != r.payload.end())
      body[name] = *it;
    else
      body.erase(name);
  }
  if (r.key.kind == "accounts") {
    auto cookies = load_credentials(db, r.key.account_id);
    if (!cookies) return cookies.failure();
    // Set after the merge, so it overrides a status that came with the record: without cookies
    // stored here the account counts as unverified.
    if (!*cookies) body["status"] = "unverified";
  }
  return put_record(db, r.key.kind, r.key.account_id, r.key.id, body);
}

Status delete_local(Db& db, const SyncKey& key) {
  if (auto st = delete_record(db, key.kind, key.account_id, key.id); !st) return st;
  if (key.kind == "accounts") return delete_account_credentials(db, key.account_id);
  return {};
}

}  // namespace

std::optional<std::int64_t> strict_int64(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return jsonutil::as_int64(value);
}

namespace {

// Takes the text already made by payload_text, so state and queue are compared in the same form.
// It runs three statements and relies on record_cloud_write for the savepoint around them.
Status write_agreement(Db& db, std::string_view user, const SyncKey& key, std::int64_t version,
                       const std::string& text) {
  auto state = keyed(db,
                     "INSERT INTO user_sync_state VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(user_id,kind,account,id) DO "
                     "UPDATE SET version=excluded.version,payload=excluded.payload",
                     user, key);
  if (!state) return state.failure();
  if (auto st = state->bind(5, version).bind(6, text).run(); !st) return st;
  if (auto st = run_keyed(db, "DELETE FROM user_sync_conflicts WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4",
                          user, key);
      !st)
    return st;
  // Matching on the payload keeps a newer edit: if version B was agreed while C is queued, C stays
  // in the queue.
  return run_keyed(db, "DELETE FROM user_sync_outbox WHERE user_id=?1 AND kind=?2 AND account=?3 AND id=?4 AND payload=?5",
                   user, key, text);
}

}  // namespace

Status record_cloud_write(Db& db, std::string_view user, const SyncKey& key, std::int64_t version,
                          const json& payload) {
  // One step: state, conflict and queue never disagree, and outside a caller's
  // transaction it costs one commit instead of three.
  auto sp = Savepoint::begin(db, "cloud_write");
  if (!sp) return sp.failure();
  if (auto st = write_agreement(db, user, key, version, payload_text(payload)); !st) return sp->abort(st.error());
  return sp->release();
}

// Answers null when no record can be read, the same value a deletion carries. The account id is
// added because the result is compared as text with pulled payloads.
json local_sync_payload(Db& db, const SyncKey& key) {
  auto body = get_record(db, key.kind, key.account_id, key.id);
  if (!body) return nullptr;
  json form = normalize_sync_record(key.kind, *body);
  form["accountId"] = key.account_id;
  return form;
}

Status delete_account_credentials(Db& db, std::string_view account) {
  auto st = db.prepare("DELETE FROM credentials WHERE account=?1");
  if (!st) return st.failure();
  return st->bind(1, account).run();
}

Result<PulledRecord> read_pulled_record(const json& element) {
  auto key = parse_sync_key(element);
  if (!key) return key.failure();
  // Starts as a deletion; the payload is filled in only after the data has passed its check.
  PulledRecord r{std::move(*key), 0, nullptr};
  // Needed for deletions as well. 0, -1, "3" and 2.0 are all refused.
  auto version = element.is_object() && element.contains("version") ? strict_int64(element["version"]) : std::nullopt;
  if (!version || *version < 1) return fail("云端版本无效");
  r.version = *version;

  auto deleted = element.find("deleted");
  // Only the boolean true deletes; any other value falls through to the data check.
  if (deleted != element.end() && deleted->is_boolean() && deleted->get<bool>()) return r;

  auto it = element.find("data");
  auto form = checked_record_form(r.key, it != element.end() ? *it : json());
  if (!form) return form.failure();
  r.payload = std::move(*form);
  return r;
}

Result<bool> apply_remote_record(Db& db, std::string_view user, const json& element) {
  auto remote = read_pulled_record(element);
  if (!remote) return remote.failure();
  return apply_pulled_record(db, user, *remote, element);
}

// True means the local record was written or deleted. False covers an older version, data already
// known and a stored conflict, so it is not an error.
Result<bool> apply_pulled_record(Db& db, std::string_view user, const PulledRecord& r, const json& element) {

  auto state = read_sync_state(db, user, r.key);
  if (!state) return state.failure();
  const json local = local_sync_payload(db, r.key);

  // Only a strictly older version is dropped: with 5 agreed, 4 is ignored, while another 5 is
  // still compared.
  if (*state && (*state)->version > r.version) return false;

  const std::string remote_text = payload_text(r.payload);
  const std::string agreed_text = *state ? payload_text((*state)->payload) : std::string();
  // Already known when it equals the local record or the last agreed payload. In the second case a
  // local edit made since is left alone, and only the agreed version moves on.
  bool known = payload_text(local) == remote_text || (*state && agreed_text == remote_text);
  if (!known) {
    auto queued = load_outbox_payload(db, user, r.key);
    if (!queued) return queued.failure();
    // A push of this very data reached the backend although its reply was lost.
    known = *queued && **queued == remote_text;
  }
  if (known) {
    // Recorded although no record changes, so that the version advances and a matching queued push
    // is removed.
    if (auto st = record_cloud_write(db, user, r.key, r.version, r.payload); !st) return st.failure();
    return false;
  }

  // Clean means no local change since the last agreement. With A agreed, local A takes a pulled B,
  // but local C against B becomes a conflict. Without an agreement, only an absent local record is
  // clean.
  const bool clean = *state ? agreed_text == payload_text(local) : local.is_null();
  if (!clean) {
    if (auto st = store_conflict(db, user, r.key, jsonutil::canonical(conflict_element(element))); !st)
      return st.failure();
    return false;
  }

  // The record is written before the agreement, so a failed write is not noted as agreed.
  if (auto st = r.payload.is_null() ? delete_local(db, r.key) : write_local(db, r); !st) return st.failure();
  if (auto st = record_cloud_write(db, user, r.key, r.version, r.payload); !st) return st.failure();
  return true;
}

}  // namespace tandrel::cloud
