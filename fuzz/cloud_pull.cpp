// A cloud pull reply: the reply read, the page checked, and its records
// applied to a store (rolled back after each input, so every input meets the
// same store).
#include <cstdlib>

#include "core/store.hpp"
#include "core/workspace.hpp"
#include "fuzz_support.hpp"
#include "maker/sync_records.hpp"
#include "maker/sync_run.hpp"

using namespace tandrel;

namespace {

Db& store() {
  static Db db = [] {
    auto opened = open_store((fuzz::scratch_folder() / "cloud-pull.sqlite3").string());
    if (!opened || !cloud::ensure_sync_tables(*opened) || !switch_workspace(*opened, "user-7")) std::abort();
    return std::move(*opened);
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = cloud::read_cloud_reply(200, fuzz::text_of(data, size));
  if (!reply) return 0;
  auto page = cloud::read_pull_page(*reply, 5);
  if (!page) return 0;
  Db& db = store();
  auto tx = Transaction::begin(db);
  if (!tx) std::abort();
  json skipped = json::array();
  (void)cloud::apply_pull_page(db, "user-7", *page, skipped);
  if (!tx->rollback()) std::abort();
  return 0;
}
