/*
 * Uploads one chat picture and answers with its address and size. upload_image checks the
 * conversation, the decoded bytes, the dimensions and the cookies before anything is sent, builds
 * a multipart request by hand, and then judges the answer in a fixed order: cookies, redirect,
 * status, body. The caller's cookies are updated in place from the answer, also when the upload is
 * refused.
 */
#include "desk/image_upload.hpp"

#include "desk/shops.hpp"
#include "market/chat_send.hpp"
#include "market/normalize.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace tandrel::desk {

namespace {

// A non-negative JSON integer, else 0.
std::int64_t side_of(const json& payload, std::string_view key) {
  if (!payload.is_object()) return 0;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return 0;
  // The cap comes before the cast because an unsigned value above the signed 64-bit range would
  // turn negative. 9223372036854775808 becomes 1000000, which the 20000 limit in upload_image
  // still refuses.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > 1000000 ? 1000000 : static_cast<std::int64_t>(u);
  }
  // A negative side becomes 0 and then fails the minimum of 1 in upload_image.
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

// The picture address of the service's answer, on the image CDN; empty when unusable.
std::string upload_address(const json& reply) {
  if (!reply.is_object()) return {};
  auto object = reply.find("object");
  if (object == reply.end()) return {};
  return fix_image_url(json_str(*object, "url"));
}

// Builds a single part named "file", with the file name taken from the type: "image/png" gives
// "chat.png". The boundary must be the one named in the Content-Type header, and the last one ends
// with two extra dashes to close the body.
std::string multipart_body(const std::string& boundary, const std::string& mime, std::string_view bytes) {
  const std::string subtype = mime.substr(mime.rfind('/') + 1);
  std::string body = "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"chat." + subtype + "\"\r\n";
  body += "Content-Type: " + mime + "\r\n\r\n";
  body.append(bytes);
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace

// The type is read from the leading bytes, not from anything the payload claims. The size check
// has to come first: substr(8, 4) throws on a "RIFF" input shorter than 8 bytes, which the lower
// bound must keep out.
Result<std::string> check_image_bytes(std::string_view b) {
  if (b.size() < kImageMinBytes || b.size() > kImageMaxBytes) {
    return fail("请选择 10 MB 以内的 PNG、JPEG、GIF 或 WebP 图片");
  }
  if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::string("image/png");
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return std::string("image/jpeg");
  if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return std::string("image/gif");
  // Bytes 4 to 7 of a RIFF file hold its length, so they are skipped.
  if (b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return std::string("image/webp");
  return fail("图片格式不支持");
}

HttpRequest image_upload_request(const Settings& settings) {
  HttpRequest request;
  request.method = "POST";
  request.url = "https://" + settings.upload_host + "/api/upload.api?floderId=0&appkey=pl_chat&_input_charset=utf-8";
  return request;
}

// Gives plain "name=value" texts without any escaping, in the container's order; upload_image
// joins them with "; " for the Cookie header.
std::vector<std::string> join_query_pairs(const AccountCookies& cookies) {
  std::vector<std::string> out;
  for (const auto& [name, value] : cookies) out.push_back(name + "=" + value);
  return out;
}

Task<ActionResult> upload_image(App& app, service::State& state, AccountCookies& cookies, const std::string& shop_id,
                                const json& payload) {
  auto session_id = required_str(payload, "sessionId", 160);
  if (!session_id) co_return session_id.failure();
  auto session = load_session(state, shop_id, *session_id);
  if (!session) co_return session.failure();
  // The built body is thrown away and only its failure matters: a conversation that cannot take a
  // text message is refused before the picture is decoded and sent.
  if (auto check = build_text_send_body(shop_id, *session, "图片上传校验", "validate"); !check) {
    co_return check.failure();
  }
  // Base64 needs 4 characters for 3 bytes, so 15000000 characters hold about 11.25 million bytes.
  // That leaves room for a 10 MB picture, and check_image_bytes sets the exact limit.
  auto base64 = required_str(payload, "base64", 15000000);
  if (!base64) co_return base64.failure();
  auto bytes = crypto::base64_decode(*base64);
  if (!bytes) co_return fail("图片数据无效");
  auto mime = check_image_bytes(*bytes);
  if (!mime) co_return mime.failure();
  const std::int64_t width = side_of(payload, "width");
  const std::int64_t height = side_of(payload, "height");
  const bool size_ok = width >= 1 && width <= 20000 && height >= 1 && height <= 20000;
  if (!size_ok) co_return fail("图片尺寸无效");
  if (auto valid = validate_cookies(cookies); !valid) co_return valid.failure();

  const Settings& settings = app.settings();
  std::string cookie_text;
  for (const std::string& pair : join_query_pairs(cookies)) {
    if (!cookie_text.empty()) cookie_text += "; ";
    cookie_text += pair;
  }
  // The boundary must not occur inside the picture; 16 random bytes, written as 32 hex digits,
  // make that practically impossible.
  const std::string boundary = "----TandrelUpload" + crypto::md5_hex(crypto::random_bytes(16));
  HttpRequest request = image_upload_request(settings);
  request.headers = {{"Cookie", cookie_text},
                     {"X-Requested-With", "XMLHttpRequest"},
                     {"Origin", settings.web_origin},
                     {"Referer", settings.web_origin + "/"},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = multipart_body(boundary, *mime, *bytes);

  auto sent = co_await state.http().send(app.runtime(), std::move(request));
  // No head (connection, TLS or the client's time limit): nothing to judge.
  const auto* error = std::get_if<HttpError>(&sent);
  if (error && !error->head) co_return fail("图片上传失败，请重试");
  // A head that arrived counts, also when its body then broke off.
  const auto set_cookies =
      error ? error->header_values("Set-Cookie") : std::get<HttpResponse>(sent).header_values("Set-Cookie");
  // Merged before the status is judged, so cookies renewed by a refused upload are not lost.
  for (const std::string& value : set_cookies) {
    if (set_cookie_value_usable(value)) merge_set_cookies(cookies, value);
  }
  const long status = error ? error->status : std::get<HttpResponse>(sent).status;
  const bool redirect = status >= 300 && status <= 399;
  if (redirect) co_return fail("图片服务要求重新登录，请重新验证账号后再试");
  const bool accepted = status >= 200 && status <= 299;
  if (!accepted) {
    co_return fail("图片服务未接受上传（HTTP " + std::to_string(status) + "）");
  }
  // Reached with a 2xx head whose body broke off. The order matters for the message: a broken 302
  // asks for a new login, a broken 200 reports an invalid answer.
  if (error) co_return fail("图片上传响应无效");
  const HttpResponse& response = std::get<HttpResponse>(sent);
  json reply = jsonutil::parse_or_discarded(response.body);
  if (reply.is_discarded()) co_return fail("图片上传响应无效");
  const std::string url = upload_address(reply);
  if (url.empty()) co_return fail("图片上传未返回有效地址");
  // Width and height are the payload's checked values; they are not measured from the picture.
  co_return json{{"url", url}, {"width", width}, {"height", height}, {"type", 0}};
}

}  // namespace tandrel::desk
