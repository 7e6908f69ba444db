// The send ledger's stored record, read back from the store as the send path
// reads it, and the answer it gives to a request id that arrives again. The
// first line is the request's payload, the rest the stored record's text.
#include <cstdlib>

#include "core/store.hpp"
#include "desk/send_ledger.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"

using namespace tandrel;

namespace {

Db& store() {
  static Db db = [] {
    auto opened = open_store((fuzz::scratch_folder() / "send-ledger.sqlite3").string());
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, stored_text] = fuzz::split_line(fuzz::text_of(data, size));
  json payload = jsonutil::parse_or_discarded(first);
  if (payload.is_discarded()) payload = json{{"sessionId", "s-1"}, {"text", "你好"}};
  Db& db = store();
  auto put = db.prepare("INSERT OR REPLACE INTO records(kind, account, id, body) VALUES('outbox', '2200001', 'r-1', ?)");
  if (!put || !put->bind(1, stored_text).run()) std::abort();
  auto record = find_record(db, "outbox", "2200001", "r-1");
  if (!record || !*record) return 0;
  const std::string session = payload.is_object() ? json_str(payload, "sessionId") : std::string();
  const std::string text = payload.is_object() ? json_str(payload, "text") : std::string();
  auto answer = desk::answer_from_ledger(**record, session, text, payload);
  if (answer) (void)jsonutil::canonical(*answer);
  return 0;
}
