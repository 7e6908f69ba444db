// The marketplace's signed HTTP gateway: one signed form POST per call, the
// reply's cookies merged into the shop's map, result codes classified, and one
// retry when the gateway has just renewed the request token.
#pragma once

#include <string>
#include <string_view>

#include "core/action.hpp"
#include "core/config.hpp"
#include "market/cookies.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace tandrel {

struct MtopOperation {
  std::string_view key;
  std::string_view api;
  std::string_view version;
};

// The sixteen operations; nullptr for any other key (compared exactly).
const MtopOperation* mtop_operation(std::string_view key);

inline constexpr std::string_view kMtopJsv = "2.7.2";
inline constexpr std::string_view kMtopNetworkError = "请求超时或网络不可用，请稍后重试";
inline constexpr std::string_view kMtopBadFormat = "Pellow响应格式异常，请到官方窗口检查登录状态";
inline constexpr std::string_view kMtopRisk = "RISK: 需要在Pellow官方窗口完成人工验证，已停止本次操作";
inline constexpr std::string_view kMtopExpired = "AUTH: 登录已过期，请重新登录账号";
inline constexpr std::string_view kMtopNoSuccess = "Pellow接口未成功；请检查官方窗口，或等待接口适配更新";

// The text before the first "_" of the _m_h5_tk cookie (empty when absent).
std::string mtop_token(const AccountCookies& cookies);
// Lower-case MD5 of token&t&appKey&data.
std::string mtop_sign(std::string_view token, std::string_view t, std::string_view app_key, std::string_view data);

enum class MtopClass { kRisk, kToken, kLogin, kSuccess, kOther };
// Classifies a reply's `ret` member (risk > token > login > success).
MtopClass classify_mtop_ret(const json& ret);

// One gateway call. `cookies` is borrowed for the whole call and keeps every
// change the replies made, also when the call fails. The answer is the reply's
// `data` (an empty object when it has none) or the user-facing failure text.
Task<Result<json>> mtop_call(Runtime& rt, const HttpClient& client, const Settings& settings,
                             AccountCookies& cookies, std::string operation, json data);

}  // namespace tandrel
