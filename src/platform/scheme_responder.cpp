#include "platform/scheme_responder.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <malloc.h>
#include <strings.h>

#include <atomic>
#include <memory>

#include "platform/main_thread.hpp"

namespace korrin_desktop::platform {
namespace {

void free_body(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

// A burst of answers leaves the allocator holding memory that WebKit's chunks and messages
// freed: glibc keeps it in its arenas for reuse, so the process would stay as large as at the
// burst's peak. Once no file answer has been open for a moment, it is handed back to the system.
constexpr guint kQuietBeforeTrimMs = 1000;
std::atomic<int> g_open_files{0};
bool g_trim_due = false;  // main thread only
guint g_trim_timer = 0;   // main thread only

gboolean trim_when_quiet(gpointer) {
  g_trim_timer = 0;
  if (g_open_files.load() == 0 && std::exchange(g_trim_due, false)) ::malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void file_answer_closed() {
  if (g_open_files.fetch_sub(1) != 1) return;
  run_on_main([] {
    g_trim_due = true;
    if (g_trim_timer != 0) g_source_remove(g_trim_timer);
    g_trim_timer = g_timeout_add(kQuietBeforeTrimMs, trim_when_quiet, nullptr);
  });
}

void free_slot(gpointer data) {
  delete static_cast<DescriptorBudget::Slot*>(data);
  file_answer_closed();
}

// WebKit asks for 8 KiB at a time, and each read of a file (which cannot be polled) is a hop to a
// GLib worker thread; a buffer in between makes that one hop per 128 KiB.
constexpr gsize kFileReadAhead = 128 * 1024;

// WebKit reads the file as it sends it on; the descriptor closes, and its slot goes back, when
// WebKit lets go of the stream.
GInputStream* file_stream(FileBody file) {
  g_open_files.fetch_add(1);
  GInputStream* unbuffered = g_unix_input_stream_new(file.fd.release(), TRUE);
  g_object_set_data_full(G_OBJECT(unbuffered), "korrin-slot", new DescriptorBudget::Slot(std::move(file.slot)),
                         free_slot);
  GInputStream* stream = g_buffered_input_stream_new_sized(unbuffered, kFileReadAhead);
  g_object_unref(unbuffered);
  return stream;
}

// The answer's buffer becomes the stream's memory: the body is not copied again here.
GInputStream* memory_stream(std::vector<std::uint8_t> bytes) {
  auto* body = new std::vector<std::uint8_t>(std::move(bytes));
  GBytes* wrapped = g_bytes_new_with_free_func(body->data(), body->size(), free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(wrapped);
  g_bytes_unref(wrapped);
  return stream;
}

// Called on the main thread.
void finish(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  // A file that reports no size (those of /proc, for instance) may still hold bytes: WebKit then
  // reads it to its end without a length.
  const auto size = answer.file ? (answer.file->size > 0 ? static_cast<gint64>(answer.file->size) : -1)
                                : static_cast<gint64>(answer.body.size());
  GInputStream* stream = answer.file ? file_stream(std::move(*answer.file)) : memory_stream(std::move(answer.body));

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
