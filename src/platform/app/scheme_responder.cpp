#include "app/scheme_responder.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/main_thread.hpp"
#include "wire/write_all.hpp"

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

using SharedSlot = std::shared_ptr<DescriptorBudget::Slot>;

void free_slot(gpointer data) {
  delete static_cast<SharedSlot*>(data);
  file_answer_closed();
}

// A stream over `fd` that gives `slot` back when WebKit lets go of it.
GInputStream* held_stream(UniqueFd fd, SharedSlot slot) {
  g_open_files.fetch_add(1);
  GInputStream* stream = g_unix_input_stream_new(fd.release(), TRUE);
  g_object_set_data_full(G_OBJECT(stream), "korrin-slot", new SharedSlot(std::move(slot)), free_slot);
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

// Called on the main thread; takes `stream`. A length of -1 lets WebKit read to the end.
void finish(WebKitURISchemeRequest* request, unsigned status, const HeaderList& header_list, GInputStream* stream,
            gint64 size) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool typed = false;
  for (const auto& [name, value] : header_list) {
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

// A file that reports no size (those of /proc, for instance) may still hold bytes.
gint64 length_of(const FileBody& file) { return file.size > 0 ? static_cast<gint64>(file.size) : -1; }

// WebKit reads an answer 8 KiB at a time, from the main loop. A file cannot be polled, so each of
// those reads would be a hop to a GLib worker thread and back; a pipe can, so WebKit reads it in
// place as it fills, while the answering thread moves the file into it (spliced, without copying
// it through the process). The pipe's capacity is all the memory an answer in flight holds.
constexpr int kPipeCapacity = 256 * 1024;

struct AnswerPipe {
  UniqueFd read{-1};   // non-blocking: WebKit polls it
  UniqueFd write{-1};  // blocking: the answering thread waits while WebKit catches up
};

std::optional<AnswerPipe> open_answer_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  AnswerPipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  const int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  (void)::fcntl(pipe.write.get(), F_SETPIPE_SZ, kPipeCapacity);  // the default 64 KiB works too
  return pipe;
}

// Copies what splice cannot move: files of file systems that do not support it.
void copy_rest(int file, loff_t offset, int pipe) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const auto got = ::pread(file, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    offset += got;
    if (!write_all(pipe, std::string_view(chunk.data(), static_cast<std::size_t>(got)))) return;
  }
}

// Moves the whole file into the pipe, until its end, a read error or WebKit's leaving (the pipe's
// reader gone: a page that navigated away, say); an answer cut short fails the load. SIGPIPE is
// held back on this thread only, so that a reader that left is an error code here rather than
// the end of the process, and any that came is taken before the thread's mask is restored.
void pump(int file, int pipe) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  loff_t offset = 0;
  for (;;) {
    const auto moved = ::splice(file, &offset, pipe, nullptr, kPipeCapacity, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (moved > 0 || (moved < 0 && errno == EINTR)) continue;
    if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) copy_rest(file, offset, pipe);
    break;
  }
  const timespec none{};
  while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
  std::optional<FileBody> file = std::exchange(answer.file, std::nullopt);
  if (!file) {
    run_on_main([request, answer = std::move(answer)]() mutable {
      const auto size = static_cast<gint64>(answer.body.size());
      finish(request, answer.status, answer.headers, memory_stream(std::move(answer.body)), size);
    });
    return;
  }
  const gint64 size = length_of(*file);
  auto slot = std::make_shared<DescriptorBudget::Slot>(std::move(file->slot));
  auto pipe = open_answer_pipe();
  // Without a pipe WebKit reads the file itself, through GLib's worker threads.
  UniqueFd stream_fd = pipe ? std::move(pipe->read) : std::move(file->fd);
  run_on_main([request, answer = std::move(answer), fd = std::move(stream_fd), slot, size]() mutable {
    finish(request, answer.status, answer.headers, held_stream(std::move(fd), std::move(slot)), size);
  });
  if (pipe) pump(file->fd.get(), pipe->write.get());
}

}  // namespace korrin_desktop::platform
