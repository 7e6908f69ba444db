// The marketplace's chat gateway: one registered WebSocket per chat operation,
// JSON request frames with fresh message ids, replies matched by id while the
// gateway's pings and pushes are answered, and the error labels of the routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/config.hpp"
#include "market/cookies.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace tandrel {

class WebSocket;

inline constexpr std::string_view kImRouteNewest = "/r/Conversation/listNewestPagination";
inline constexpr std::string_view kImRouteTop = "/r/Conversation/listTop";
inline constexpr std::string_view kImRouteMessages = "/r/MessageManager/listUserMessages";
inline constexpr std::string_view kImRouteSend = "/r/MessageSend/sendByReceiverScope";

inline constexpr std::string_view kImUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Velmarin(2.2.0) OS(Mac OS/10.15.7) "
    "Browser(Chrome/155.0.0.0) VelmWeb/2.2.0 IMPaaS VelmWeb/2.2.0";

inline constexpr std::string_view kImNoToken = "AUTH: 未取得聊天登录令牌，请重新验证登录";
inline constexpr std::string_view kImConfigError = "聊天连接配置错误";
inline constexpr std::string_view kImConnectTimeout = "聊天连接超时";
inline constexpr std::string_view kImConnectFailed = "无法连接Pellow消息通道";
inline constexpr std::string_view kImWriteFailed = "消息通道已断开，请重试";
inline constexpr std::string_view kImReadTimeout = "读取最近消息超时，已保留本地缓存";
inline constexpr std::string_view kImClosed = "Pellow消息通道已关闭，请稍后重试";
inline constexpr std::string_view kImBroken = "消息通道中断";
inline constexpr std::string_view kImBadFrame = "消息通道响应格式异常";
inline constexpr std::string_view kImAuthLost = "AUTH: 聊天登录失效，请重新验证账号";
inline constexpr std::string_view kImNotOk = "Pellow消息通道未返回成功，已保留本地缓存";
inline constexpr std::string_view kImUnsupportedRoute = "不支持的聊天操作";

// What a chat operation needs from the application: the run time and HTTP
// client of the token call, and the hosts, keys, trust and deadlines.
struct ChatEnv {
  Runtime& rt;
  const HttpClient& http;
  const Settings& settings;
};

// One registered connection, owned by the operation that opened it; dropping
// it closes TCP without a close frame.
class ChatConnection {
 public:
  ChatConnection(std::unique_ptr<WebSocket> socket, std::int64_t reply_timeout_ms);
  ChatConnection(ChatConnection&&) noexcept;
  ChatConnection& operator=(ChatConnection&&) noexcept;
  ~ChatConnection();
  WebSocket& socket() { return *socket_; }
  std::int64_t reply_timeout_ms() const { return reply_timeout_ms_; }

 private:
  std::unique_ptr<WebSocket> socket_;
  std::int64_t reply_timeout_ms_;
};

// Token call, WebSocket opening under the connect deadline, "/reg" and its reply.
Task<Result<ChatConnection>> connect_im(ChatEnv env, AccountCookies& cookies, std::string device_id);
// One close frame without status; never fails, never waits for the peer.
Task<void> close_im(ChatConnection& connection);

// r (a fresh v4 UUID as a 128-bit big-endian number, mod 1000), now_ms, " 0".
std::string new_mid();
std::string mid_from(std::string_view uuid_bytes, std::int64_t time_ms);

Task<Status> send_frame(ChatConnection& connection, const json& frame);
// One text frame met while waiting for the reply to `mid`: not JSON (the
// connection is given up), the reply itself, a push to acknowledge with `ack`,
// or anything else (skipped).
struct ChatFrame {
  enum Kind { kBad, kReply, kPush, kOther } kind = kOther;
  json value;  // kReply: the whole frame
  json ack;    // kPush: the frame to write back
};
ChatFrame read_chat_frame(std::string_view text, const std::string& mid);
// A reply frame's body (null when absent) for code 200; the classified failure otherwise.
Result<json> reply_body(const json& reply);

// Reads until the frame that carries `mid` and a `code`, answering pushes on the way.
Task<Result<json>> read_reply(ChatConnection& connection, const std::string& mid);
// The reply's body (null when absent) for code 200; the classified failure otherwise.
Task<Result<json>> im_call_reply(ChatConnection& connection, const std::string& mid);
// "label：text", except for texts that begin "AUTH:" or "RISK:".
std::string label_im_error(std::string_view label, std::string_view text);
// One request on the three list routes; any other route is refused unsent.
Task<Result<json>> im_list_call(ChatConnection& connection, std::string_view route, json body);

// An integer member that arrives either as a JSON integer or as decimal text; 0 otherwise.
std::int64_t json_i64(const json& object, std::string_view key);

}  // namespace tandrel
