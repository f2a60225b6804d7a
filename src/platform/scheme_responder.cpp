#include "platform/scheme_responder.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <strings.h>

#include "platform/main_thread.hpp"

namespace korrin_desktop::platform {
namespace {

void free_body(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

// Called on the main thread.
void finish(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  auto* body = new std::vector<std::uint8_t>(std::move(answer.body));
  const auto size = static_cast<gint64>(body->size());
  // The answer's buffer becomes the stream's memory: a 32 MiB file is not copied again here.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool typed = false;
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the document's type and charset from this setting, not from the header list.
    if (!typed && strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
      typed = true;
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(request);
}

}  // namespace

SchemeResponder::SchemeResponder(WebKitURISchemeRequest* request) : request_(request) {
  assert_main_thread();
  g_object_ref(request_);
}

SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept : request_(other.request_) {
  other.request_ = nullptr;
}

SchemeResponder::~SchemeResponder() {
  if (request_ == nullptr) return;
  run_on_main([request = request_] {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request left unanswered");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  });
}

void SchemeResponder::respond(SchemeAnswer answer) && {
  auto* request = std::exchange(request_, nullptr);
  if (request == nullptr) return;
  run_on_main([request, answer = std::move(answer)]() mutable { finish(request, std::move(answer)); });
}

}  // namespace korrin_desktop::platform
