// The app origin: the embedded files, decoded once and served with their
// types and, for HTML, the page's CSP.
#include "webkit_shell_impl.hpp"

#include <libsoup/soup.h>

namespace tandrel {

namespace {

void respond(WebKitURISchemeRequest* request, guint status, const char* mime, GBytes* body,
                    const std::string& csp) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // Content-Type must be in the header set: once headers are given, the
  // separate content-type setter is ignored and style sheets are refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void ShellCallbacks::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<WebKitShell::Context*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  if (path.empty() || path == "/") path = ctx->options->index_path;
  std::optional<WebKitShell::ServedFile> file;
  if (uri && ctx->options->is_app_url(uri)) file = ctx->options->find_file(path);
  if (!file) {
    static const char kNotFound[] = "Not Found";
    GBytes* body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    respond(request, 404, "text/plain; charset=utf-8", body, "");
    g_bytes_unref(body);
    return;
  }
  GBytes* body = nullptr;
  if (auto it = ctx->decoded.find(file->path); it != ctx->decoded.end()) {
    body = it->second;
  } else {
    auto decoded = file->contents();
    if (!decoded) {
      GBytes* err = g_bytes_new(decoded.error().data(), decoded.error().size());
      respond(request, 500, "text/plain; charset=utf-8", err, "");
      g_bytes_unref(err);
      return;
    }
    auto* text = new std::string(std::move(*decoded));
    body = g_bytes_new_with_free_func(text->data(), text->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    ctx->decoded.emplace(file->path, body);
  }
  bool html = std::string_view(file->mime).starts_with("text/html");
  respond(request, 200, file->mime.c_str(), body, html ? ctx->options->csp : std::string());
}

}  // namespace tandrel
