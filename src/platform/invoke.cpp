/*
 * Carries invoke calls from a web view's page to the application, and their replies back.
 * on_user_message, which connect_invoke attaches, checks the message's name and parameter type. It
 * builds an InvokeRequest whose body is either parsed JSON or bytes mapped from a descriptor the
 * page sent. It refuses names with the "plugin:" prefix and hands every other request to
 * App::dispatch. The request's InvokeResponder holds a reference on the message until one of its
 * rvalue methods replies, and a responder dropped unanswered rejects itself; replies always leave
 * from the main thread.
 */
#include "platform/invoke.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <strings.h>

#include "platform/app.hpp"
#include "platform/main_thread.hpp"
#include "platform/window.hpp"

namespace korrin_desktop::platform {
namespace {

// Sends `reply` for `message` and drops our reference; main thread.
void send_reply(WebKitUserMessage* message, const char* text, bool ok, int fd, std::uint64_t offset,
                std::uint64_t size) {
  GUnixFDList* fds = nullptr;
  if (fd >= 0) fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  // The reply tuple is (ok, text, whether a descriptor is attached, offset, size). A rejection
  // sends false with the error text and zeros, and a descriptor reply sends an empty text.
  GVariant* params = g_variant_new("(bsbtt)", ok, text, fd >= 0, static_cast<guint64>(offset), static_cast<guint64>(size));
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(std::string(kInvokeMessage).c_str(), params, fds);
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(message, reply);
  g_object_unref(message);
}

// Loops over partial writes and retries when interrupted. It gives false on any other error or on
// a write of zero bytes; a size of 0 succeeds at once.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The bytes of a request body: the page's memory-backed descriptor, mapped read-only.
std::optional<Bytes> map_body(GUnixFDList* fds, std::uint64_t size) {
  if (fds == nullptr || g_unix_fd_list_get_length(fds) < 1) return std::nullopt;
  // GIO hands back a duplicate of the descriptor, which this function owns and closes on every
  // path.
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // A file shorter than the size the page claims is refused: a claim of 4096 bytes over a
  // 1000-byte file gives nullopt.
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < size) {
    ::close(fd);
    return std::nullopt;
  }
  // mmap refuses a zero length, so an empty body is returned without a mapping.
  if (size == 0) {
    ::close(fd);
    return Bytes();
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  return Bytes(static_cast<const std::uint8_t*>(map), size);
}

bool is_framework_command(std::string_view name) { return name.starts_with("plugin:"); }

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (std::string_view(webkit_user_message_get_name(message)) != kInvokeMessage) return FALSE;
  auto& app = *static_cast<App*>(data);
  // Made before any check so that every early return answers the page.
  InvokeResponder responder(message);
  Window* window = Window::of_webview(view);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (window == nullptr || params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssba(ss)t)"))) {
    std::move(responder).reject("malformed invoke message");
    return TRUE;
  }
  const gchar* name = nullptr;
  const gchar* json = nullptr;
  gboolean is_bytes = FALSE;
  GVariantIter* headers = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&s&sba(ss)t)", &name, &json, &is_bytes, &headers, &size);
  InvokeRequest request{.name = name, .body = nlohmann::json(), .headers = {}, .window = window->label(),
                        .responder = std::move(responder)};
  const gchar* header_name = nullptr;
  const gchar* header_value = nullptr;
  while (g_variant_iter_next(headers, "(&s&s)", &header_name, &header_value))
    request.headers.emplace_back(header_name, header_value);
  g_variant_iter_free(headers);
  if (is_bytes) {
    auto body = map_body(webkit_user_message_get_fd_list(message), size);
    if (!body) {
      std::move(request.responder).reject("the request's bytes could not be read");
      return TRUE;
    }
    request.body = std::move(*body);
  } else {
    // Parsing runs with exceptions off, so malformed JSON becomes a discarded value instead of
    // throwing.
    request.body = nlohmann::json::parse(json, nullptr, false);
  }
  if (is_framework_command(request.name)) {
    // The manifest grants no window any command of the application layer or its components.
    std::move(request.responder).reject("Command " + request.name + " not allowed by ACL");
    return TRUE;
  }
  // Windows whose pages may be anywhere (a page's popup, say) reach no command.
  if ((!window->accepts_commands() || !app.dispatch(request)) && !request.responder.answered())
    std::move(request.responder).reject("Command " + request.name + " not found");
  return TRUE;
}

}  // namespace

Bytes::Bytes(const std::uint8_t* mapped, std::size_t size) : mapped_(mapped), mapped_size_(size) {}

Bytes::Bytes(Bytes&& other) noexcept
    : owned_(std::move(other.owned_)), mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

// Unmaps its own mapping before taking the other's; the self-check keeps it from unmapping the
// very mapping it would then keep.
Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this == &other) return *this;
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
  owned_ = std::move(other.owned_);
  mapped_ = std::exchange(other.mapped_, nullptr);
  mapped_size_ = std::exchange(other.mapped_size_, 0);
  return *this;
}

Bytes::~Bytes() {
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
}

// Compares names case-insensitively and only at equal length, and returns the first match:
// "content-type" finds a "Content-Type" header. The pointer is valid only while headers stays
// unchanged.
const std::string* InvokeRequest::header(std::string_view header_name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == header_name.size() && strncasecmp(n.data(), header_name.data(), n.size()) == 0) return &v;
  return nullptr;
}

InvokeResponder::InvokeResponder(WebKitUserMessage* message) : message_(message) {
  assert_main_thread();
  g_object_ref(message_);
}

InvokeResponder::InvokeResponder(InvokeResponder&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}

InvokeResponder::~InvokeResponder() {
  if (message_ != nullptr) std::move(*this).reject("the command ended without a reply");
}

// Replies made on the main thread (the synchronous commands) go out at once; others hop there.
void InvokeResponder::resolve_json(std::string json) && {
  // Taking the message first marks the responder answered, so its destructor sends nothing more.
  // The text is moved into the queued task so that it outlives this call.
  auto* message = std::exchange(message_, nullptr);
  if (is_main_thread()) return send_reply(message, json.c_str(), true, -1, 0, 0);
  run_on_main([message, json = std::move(json)] { send_reply(message, json.c_str(), true, -1, 0, 0); });
}

void InvokeResponder::resolve_bytes(std::vector<std::uint8_t> bytes) && {
  // The bytes go into an anonymous memory file, which is sent as a descriptor with offset 0 and
  // the vector's length; an empty vector sends size 0.
  const int fd = memfd_create("korrin-reply", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, bytes.data(), bytes.size())) {
    if (fd >= 0) ::close(fd);
    std::move(*this).reject("the reply's bytes could not be prepared");
    return;
  }
  std::move(*this).resolve_fd(fd, 0, bytes.size());
}

void InvokeResponder::resolve_fd(int fd, std::uint64_t offset, std::uint64_t size) && {
  auto* message = std::exchange(message_, nullptr);
  if (is_main_thread()) return send_reply(message, "", true, fd, offset, size);
  run_on_main([message, fd, offset, size] { send_reply(message, "", true, fd, offset, size); });
}

void InvokeResponder::reject(std::string error) && {
  auto* message = std::exchange(message_, nullptr);
  if (is_main_thread()) return send_reply(message, error.c_str(), false, -1, 0, 0);
  run_on_main([message, error = std::move(error)] { send_reply(message, error.c_str(), false, -1, 0, 0); });
}

// The App is passed by address to every handler call, so it must outlive the view's connection.
void connect_invoke(App& app, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &app);
}

}  // namespace korrin_desktop::platform
