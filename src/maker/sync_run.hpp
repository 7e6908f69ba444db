// One cloud sync run: identity check, pull of every changed page, push of
// every local record that differs from what was last agreed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/service.hpp"
#include "maker/product_auth.hpp"
#include "platform/runtime.hpp"

namespace tandrel::cloud {

inline constexpr std::string_view kNetworkText = "网络暂不可用，数据已保留，联网后自动重试";
// Pull replies larger than this fail as a network failure and change nothing.
inline constexpr std::size_t kMaxPullBody = 32u << 20;
inline constexpr std::size_t kMaxPushBody = 65536;

struct CloudCall {
  std::string method = "GET";
  std::string url;
  std::optional<json> body;  // sent as compact JSON
  std::optional<std::size_t> max_body;
};
struct CloudReply {
  long status = 0;
  json body;
};

// One page of a pull reply, checked whole before anything is written.
struct PullPage {
  json records;
  std::int64_t next_cursor = 0;
  bool has_more = false;
};
// A reply that arrived: 401 and a body that is not JSON are failures.
Result<CloudReply> read_cloud_reply(long status, std::string_view body);
// A pull reply for the request sent with `cursor`: a page, or the failure text.
Result<PullPage> read_pull_page(const CloudReply& reply, std::int64_t cursor);
// One page under one savepoint: its elements and the new cursor, or nothing;
// answers how many records changed. An element refused for what it is would
// be refused on every later pull too: it goes to `skipped` and the page goes on.
Result<std::int64_t> apply_pull_page(Db& db, std::string_view user, const PullPage& page, json& skipped);

// Sends with the bearer token; the network, 401 and unreadable-body texts.
Task<Result<CloudReply>> cloud_request(Runtime& rt, const HttpClient& http, std::string_view token, CloudCall call);

// "账号已切换，停止本次同步" unless the store's workspace belongs to `user`.
Status check_sync_owner(Db& db, std::string_view user);

// How the push goes out: requests in flight at once, and the most pushes and
// body bytes one batch (one transaction before it, one after) holds.
struct PushOptions {
  std::size_t in_flight = 16;
  std::size_t batch = 512;
  std::size_t batch_bytes = 4u << 20;
};

// The run's SyncReport {uploaded, downloaded, conflicts}, plus `skipped` (the
// records that can never be pushed, and the pulled ones the program never
// takes, each with kind, accountId, id and error) when there are any; or the
// failure text.
Task<ActionResult> cloud_sync_run(Runtime& rt, std::string base_url, service::State& state,
                                  product_auth::ProductSession session, PushOptions options = {});

}  // namespace tandrel::cloud
