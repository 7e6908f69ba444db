/*
 * Carries request and reply exchanges as JSON text frames over one WebSocket. connect_im obtains
 * an access token, opens the socket and registers on it; im_list_call then sends a request under a
 * fresh mid and waits for the reply with that mid. While waiting, read_reply acknowledges pushes
 * and passes over other frames, so pushes are answered only during a call. Calls on one connection
 * must not overlap, because each wait discards replies meant for another mid.
 */
#include "market/chat_connection.hpp"

#include <limits>

#include "market/mtop.hpp"
#include "market/normalize.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/websocket.hpp"

namespace tandrel {

namespace {

using Clock = WebSocket::Clock;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The awaited reply: headers.mid is the same text and a `code` member exists.
bool is_reply(const json& v, const std::string& mid) {
  if (!v.is_object() || !v.contains("code")) return false;
  auto h = v.find("headers");
  if (h == v.end() || !h->is_object()) return false;
  auto m = h->find("mid");
  return m != h->end() && m->is_string() && m->get_ref<const std::string&>() == mid;
}

// Tested only after is_reply, so a frame with the awaited mid and a code ends the wait even if it
// also has an "/s/" route.
bool is_push(const json& v) {
  if (!v.is_object()) return false;
  auto lwp = v.find("lwp");
  return lwp != v.end() && lwp->is_string() && starts_with(lwp->get_ref<const std::string&>(), "/s/");
}

// A JSON number written as a non-negative integer; -1 for anything else.
std::int64_t usable_code(const json& code) {
  // The JSON parser stores non-negative integers as unsigned, so a received 200 takes this branch.
  // 200.0 and "200" give -1, as does anything above 1,000,000 here.
  if (code.is_number_unsigned()) {
    auto u = code.get<std::uint64_t>();
    return u > 1000000 ? -1 : static_cast<std::int64_t>(u);
  }
  if (code.is_number_integer() && code.get<std::int64_t>() >= 0) return code.get<std::int64_t>();
  return -1;
}

// Doubles as the list of routes im_list_call permits: an empty label makes it refuse the call
// before sending anything.
std::string_view list_label(std::string_view route) {
  if (route == kImRouteNewest) return "最近会话";
  if (route == kImRouteTop) return "置顶会话";
  if (route == kImRouteMessages) return "历史消息";
  return {};
}

}  // namespace

ChatConnection::ChatConnection(std::unique_ptr<WebSocket> socket, std::int64_t reply_timeout_ms)
    : socket_(std::move(socket)), reply_timeout_ms_(reply_timeout_ms) {}
// Moves and destructor are defined here, where WebSocket is a complete type, as deleting it
// through a unique_ptr requires. A moved-from connection no longer has a socket and must not be
// used for calls.
ChatConnection::ChatConnection(ChatConnection&&) noexcept = default;
ChatConnection& ChatConnection::operator=(ChatConnection&&) noexcept = default;
ChatConnection::~ChatConnection() = default;

// Takes the bytes as one big-endian number modulo 1000, reducing at each step so it never
// overflows. Bytes 01 02 give 1, then 1 * 256 + 2 = 258; with time 1700000000000 the mid is
// "2581700000000000 0". The remainder is not padded, so the length varies.
std::string mid_from(std::string_view uuid_bytes, std::int64_t time_ms) {
  unsigned r = 0;
  for (unsigned char b : uuid_bytes) r = (r * 256 + b) % 1000;
  return std::to_string(r) + std::to_string(time_ms) + " 0";
}

std::string new_mid() {
  std::string bytes = crypto::random_bytes(16);
  // Sets the version 4 and variant bits of a random UUID before the bytes are reduced: 0xAB in
  // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return mid_from(bytes, now_ms());
}

// Answers 0 for a missing key, a fraction, an unsigned value beyond the signed range or a text
// that does not parse, so callers cannot tell these from a real 0.
std::int64_t json_i64(const json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // is_number_integer is also true for unsigned values; they are kept out here so that the range
  // check below sees them.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (it->is_string()) return parse_i64_text(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The AUTH: and RISK: markers stay at the very front, where a prefix test can find them; a label
// before them would hide them.
std::string label_im_error(std::string_view label, std::string_view text) {
  if (starts_with(text, "AUTH:") || starts_with(text, "RISK:")) return std::string(text);
  return std::string(label) + "：" + std::string(text);
}

Task<Status> send_frame(ChatConnection& connection, const json& frame) {
  auto failed = co_await connection.socket().write_text(jsonutil::canonical(frame));
  if (failed) co_return fail(std::string(kImWriteFailed));
  co_return Status{};
}

Task<Result<json>> read_reply(ChatConnection& connection, const std::string& mid) {
  WebSocket& ws = connection.socket();
  // One deadline covers the whole wait, not each frame, so a steady stream of pushes cannot
  // prolong it. With a 10,000 ms timeout, a push at 9,000 ms leaves 1,000 ms for the reply.
  ws.set_deadline(Clock::now() + std::chrono::milliseconds(connection.reply_timeout_ms()));
  Result<json> outcome = fail(std::string(kImBroken));
  for (;;) {
    auto got = co_await ws.read();
    if (auto* f = std::get_if<WsFailure>(&got)) {
      if (*f == WsFailure::kTimeout) {
        outcome = fail(std::string(kImReadTimeout));
      } else if (*f == WsFailure::kClosed) {
        outcome = fail(std::string(kImClosed));
      } else {
        outcome = fail(std::string(kImBroken));
      }
      break;
    }
    auto& message = std::get<WsMessage>(got);
    if (!message.text) continue;
    ChatFrame frame = read_chat_frame(message.data, mid);
    if (frame.kind == ChatFrame::kBad) {
      outcome = fail(std::string(kImBadFrame));
      break;
    }
    if (frame.kind == ChatFrame::kReply) {
      outcome = std::move(frame.value);
      break;
    }
    if (frame.kind == ChatFrame::kPush) {
      // The acknowledgement is written under the same deadline as the reads, which is why a
      // timeout here is reported with the read timeout text.
      auto failed = co_await ws.write_text(jsonutil::canonical(frame.ack));
      if (failed) {
        outcome = fail(std::string(*failed == WsFailure::kTimeout ? kImReadTimeout : kImWriteFailed));
        break;
      }
    }
  }
  // Every way out of the loop is a break so that this line runs. Otherwise the old deadline would
  // still apply to the next send_frame, which sets none of its own.
  ws.set_deadline(Clock::time_point::max());
  co_return outcome;
}

ChatFrame read_chat_frame(std::string_view text, const std::string& mid) {
  ChatFrame frame;
  json value = jsonutil::parse_or_discarded(text);
  if (value.is_discarded()) {
    frame.kind = ChatFrame::kBad;
  } else if (is_reply(value, mid)) {
    frame.kind = ChatFrame::kReply;
    frame.value = std::move(value);
  } else if (is_push(value)) {
    frame.kind = ChatFrame::kPush;
    auto headers = value.find("headers");
    // The push's own headers go back unchanged, or null when it had none.
    frame.ack = json{{"code", 200}, {"headers", headers == value.end() ? json() : *headers}};
  }
  return frame;
}

Result<json> reply_body(const json& reply) {
  if (!reply.is_object()) return fail(std::string(kImNotOk));
  auto code = reply.find("code");
  // A missing code becomes -1 and ends as the general failure, while 401 and 403 get the
  // lost-login text. A 200 without a body is a success holding null.
  const std::int64_t c = code == reply.end() ? -1 : usable_code(*code);
  if (c == 200) {
    auto body = reply.find("body");
    return body == reply.end() ? json() : *body;
  }
  const bool login_lost = c == 401 || c == 403;
  if (login_lost) return fail(std::string(kImAuthLost));
  return fail(std::string(kImNotOk));
}

// The request with this mid must already have been sent. Failures of the connection and refusals
// by the server both come back as a failure text.
Task<Result<json>> im_call_reply(ChatConnection& connection, const std::string& mid) {
  auto reply = co_await read_reply(connection, mid);
  if (!reply) co_return reply.failure();
  co_return reply_body(*reply);
}

Task<Result<json>> im_list_call(ChatConnection& connection, std::string_view route, json body) {
  std::string_view label = list_label(route);
  if (label.empty()) co_return fail(std::string(kImUnsupportedRoute));
  std::string mid = new_mid();
  json frame = {{"body", std::move(body)}, {"headers", {{"mid", mid}}}, {"lwp", route}};
  if (auto sent = co_await send_frame(connection, frame); !sent) co_return sent.failure();
  auto reply = co_await im_call_reply(connection, mid);
  // Only failures after the send get the route's label; a failed send returns its text bare.
  if (!reply) co_return fail(label_im_error(label, reply.error()));
  co_return std::move(*reply);
}

Task<Result<ChatConnection>> connect_im(ChatEnv env, AccountCookies& cookies, std::string device_id) {
  const Settings& s = env.settings;
  auto data = co_await mtop_call(env.rt, env.http, s, cookies, "im_token",
                                 json{{"appKey", s.chat_app_key}, {"deviceId", device_id}});
  if (!data) co_return data.failure();
  std::string token;
  if (data->is_object()) token = json_str(*data, "accessToken");
  if (token.empty()) co_return fail(std::string(kImNoToken));

  // Counted from after the token request, so a slow token does not eat into the time for
  // connecting.
  auto deadline = Clock::now() + std::chrono::milliseconds(s.chat_connect_timeout_ms);
  auto opened = co_await WebSocket::open("wss://" + s.chat_host + "/", s.web_origin, WsOptions{s.ca_file, s.resolve},
                                         deadline);
  if (auto* f = std::get_if<WsFailure>(&opened)) {
    if (*f == WsFailure::kConfig) co_return fail(std::string(kImConfigError));
    if (*f == WsFailure::kTimeout) co_return fail(std::string(kImConnectTimeout));
    co_return fail(std::string(kImConnectFailed));
  }
  // The connection owns the socket from here on, so a failed registration destroys it on return.
  ChatConnection connection(std::move(std::get<0>(opened)), s.chat_reply_timeout_ms);

  std::string mid = new_mid();
  json headers = {{"mid", mid},
                  {"cache-header", "app-key token ua wv"},
                  {"app-key", s.chat_app_key},
                  {"token", token},
                  {"ua", kImUserAgent},
                  {"dt", "j"},
                  {"wv", "im:3,au:3,sy:6"},
                  {"sync", "0,0;0;0;"},
                  {"did", device_id}};
  // Sent directly because "/reg" is not among the routes im_list_call permits. The did header
  // repeats the device id the token was requested with.
  if (auto sent = co_await send_frame(connection, json{{"headers", headers}, {"lwp", "/reg"}}); !sent) {
    co_return sent.failure();
  }
  auto reply = co_await im_call_reply(connection, mid);
  // The caller receives a connection only after the registration was answered with code 200.
  if (!reply) co_return fail(label_im_error("聊天注册", reply.error()));
  co_return std::move(connection);
}

Task<void> close_im(ChatConnection& connection) { co_await connection.socket().close(); }

}  // namespace tandrel
