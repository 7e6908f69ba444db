// Chat channel figures against the loopback gateways: one page of 50
// messages, a conversation list of 50, and 200 sequential sends with distinct
// request ids; plus the message parser alone.
#include <chrono>
#include <cstdio>

#include "market/chat_messages.hpp"
#include "platform/crypto.hpp"
#include "support/chat_env.hpp"

using namespace tandrel;
using fakes::ChatScript;
using fakes::FakeChatGateway;
using fakes::FakeGateway;
using tandrel::testing::ChatWorld;
using tandrel::testing::kChatShop;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

json message_models(int n) {
  json models = json::array();
  for (int i = 0; i < n; ++i) {
    json inner = {{"text", {{"text", "您好，请问这个还在吗？可以包邮吗？#" + std::to_string(i)}}}};
    models.push_back({{"message",
                       {{"messageId", "m" + std::to_string(i)},
                        {"createAt", 1700000000000 + i},
                        {"sender", {{"uid", i % 2 ? "2200@pellow" : "777@pellow"}}},
                        {"content", {{"custom", {{"data", crypto::base64_encode(inner.dump())}, {"summary", "摘要"}}}}}}},
                      {"readStatus", 1}});
  }
  return models;
}

json conversations(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(40000 + i);
    list.push_back({{"type", 1},
                    {"singleChatUserConversation",
                     {{"visible", 1},
                      {"redPoint", i % 3},
                      {"modifyTime", 1700000000000 + i},
                      {"lastMessage", {{"message", {{"messageId", "lm" + id}, {"createAt", 1700000000000 + i}}}}},
                      {"singleChatConversation",
                       {{"cid", id + "@pellow"},
                        {"pairFirst", "2200@pellow"},
                        {"pairSecond", std::to_string(7000 + i) + "@pellow"},
                        {"extension", {{"title", "买家" + id}, {"itemId", "it" + id}}}}}}}});
  }
  return list;
}

}  // namespace

int main() {
  ChatWorld w;
  w.import_shop();
  w.seed_conversation("5001");
  const json models = message_models(50);
  w.chat.on(std::string(kImRouteMessages), [&](const json& q) {
    return ChatScript{FakeChatGateway::reply(q, 200, {{"userMessageModels", models}, {"hasMore", true}, {"nextCursor", 5}})};
  });
  w.chat.on(std::string(kImRouteNewest), [&](const json& q) {
    return ChatScript{FakeChatGateway::reply(q, 200, {{"userConvs", conversations(50)}, {"hasMore", false}})};
  });
  w.gw.on("im_user", [](const fakes::GatewayCall&) { return FakeGateway::ok({{"userInfo", {{"nick", "昵称"}}}}); });

  const int rounds = 20;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto r = w.live("sync_messages", {{"accountId", kChatShop}, {"sessionId", "5001"}});
    if (!r) return std::fprintf(stderr, "sync_messages: %s\n", r.error().c_str()), 1;
  }
  std::printf("sync_messages, one page of 50: %.1f ms per action (%d rounds)\n", ms_since(start) / rounds, rounds);

  start = Clock::now();
  auto first = w.live("sync_sessions", {{"accountId", kChatShop}});
  if (!first) return std::fprintf(stderr, "sync_sessions: %s\n", first.error().c_str()), 1;
  std::printf("sync_sessions, list of 50 with 50 profile requests: %.1f ms\n", ms_since(start));
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto r = w.live("sync_sessions", {{"accountId", kChatShop}});
    if (!r) return std::fprintf(stderr, "sync_sessions: %s\n", r.error().c_str()), 1;
  }
  std::printf("sync_sessions, list of 50, profiles fresh: %.1f ms per action\n", ms_since(start) / rounds);

  const int parse_rounds = 2000;
  start = Clock::now();
  std::size_t parsed = 0;
  for (int i = 0; i < parse_rounds; ++i) {
    for (const json& m : models) parsed += parse_im_message(m, kChatShop, "5001").has_value() ? 1 : 0;
  }
  const double seconds = ms_since(start) / 1000.0;
  std::printf("parse_im_message: %.0f messages per second\n", parsed / seconds);

  const int sends = 200;
  start = Clock::now();
  for (int i = 0; i < sends; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    auto r = w.live("send_text", {{"accountId", kChatShop}, {"sessionId", "5001"}, {"requestId", id},
                                  {"text", "第" + std::to_string(i) + "条"}});
    if (!r) return std::fprintf(stderr, "send_text: %s\n", r.error().c_str()), 1;
  }
  const double total = ms_since(start);
  std::printf("send_text x%d sequential: %.0f ms total, %.1f ms per send\n", sends, total, total / sends);
  return 0;
}
