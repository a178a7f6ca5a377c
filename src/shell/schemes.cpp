// URI schemes: "app" serves the embedded front-end; the others go to the handlers registered
// on the Builder, whose responders may answer from any thread.
#include <atomic>
#include <functional>
#include <memory>

#include "common/strings.hpp"
#include "shell/assets.hpp"
#include "shell/internal.hpp"
#include "shell/main_thread.hpp"
#include "shell/scheme_stream.hpp"

namespace qrv::shell::detail {
namespace {

// A message through the web process's queue to the page of `request`: WebKit answers an editing
// command's check on the page's main thread, after every message sent to it before.
PagePing page_ping(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!view) return {};
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    delete w;
  });
  g_weak_ref_init(weak.get(), view);
  return [weak](std::function<void()> acknowledged) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
    if (!view) return acknowledged();  // no page left to flood
    webkit_web_view_can_execute_editing_command(
        view, WEBKIT_EDITING_COMMAND_COPY, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
          // An error (the page gone) says as much as an answer: nothing is queued any more.
          webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          (*done)();
        },
        new std::function<void()>(std::move(acknowledged)));
    g_object_unref(view);
  };
}

// `ping`: pace the body to the page (see scheme_stream.hpp); empty for small built-in replies.
void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse resp, PagePing ping = {}) {
  SchemeBody body;
  if (resp.body_fd >= 0) {
    body.file.reset(resp.body_fd);
    body.length = resp.body_length;
  } else {
    body.bytes = std::move(resp.body);
  }
  const auto length = static_cast<gint64>(body.file ? body.length : body.bytes.size());
  GInputStream* stream = scheme_stream_new(std::move(body), std::move(ping));
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, resp.status, nullptr);
  if (!resp.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, resp.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool has_type = false;
  for (auto& [k, val] : resp.headers) {
    soup_message_headers_append(headers, k.c_str(), val.c_str());
    has_type = has_type || g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0;
  }
  // With explicit headers WebKit reads the type from them, so it must be among them.
  if (!has_type && !resp.content_type.empty())
    soup_message_headers_append(headers, "Content-Type", resp.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
}

SchemeRequest to_scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path ? path : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value))
      req.headers[to_lower_ascii(name)] = value;
  }
  return req;
}

void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  g_object_ref(request);
  auto responded = std::make_shared<std::atomic<bool>>(false);
  SchemeResponder responder = [request, responded](SchemeResponse resp) {
    if (responded->exchange(true)) return;
    run_on_main([request, resp = std::move(resp)]() mutable {
      finish_scheme(request, std::move(resp), page_ping(request));
      g_object_unref(request);
    });
  };
  entry->handler(to_scheme_request(request), std::move(responder));
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const auto* table = state().context.assets;
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  AssetResponse a;
  if (table) a = serve_asset(*table, state().context.config.csp, path);
  else a = AssetResponse{404, "text/plain", std::nullopt, "not found"};
  SchemeResponse resp;
  resp.status = a.status;
  resp.content_type = a.content_type;
  if (a.csp) resp.headers.emplace_back("Content-Security-Policy", *a.csp);
  resp.body = std::move(a.body);
  finish_scheme(request, std::move(resp));
}

}  // namespace

void register_schemes(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  for (auto& entry : state().schemes) {
    webkit_web_context_register_uri_scheme(context, entry.scheme.c_str(), on_custom_scheme, &entry, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, entry.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry.scheme.c_str());
  }
}

}  // namespace qrv::shell::detail
