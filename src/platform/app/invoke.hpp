#pragma once
// Commands from pages: the page-side invoke function, defined natively by the web-process
// extension in the main frame of every document, sends each call as a packet on its page's invoke
// socket (invoke_wire.hpp), which the web view handed to that page when it asked; this side hands
// each call to the command runner (command_runner.hpp), which turns it into an InvokeRequest for
// the application's command table. The calling window is the web view that owns the socket, never
// anything the page sends. Raw byte bodies and byte replies travel as raw bytes or file
// descriptors, never as JSON.
//
// The page calls
//
//   window.__ipcInvoke(name, arg, { headers: { "x-kr-path": "..." } })  // -> Promise
//
// where `arg` is a JSON-serialisable value or raw bytes (a Uint8Array).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/answer_stream.hpp"
#include "base/descriptor_budget.hpp"
#include "app/relay_answers.hpp"
#include "app/scheme_types.hpp"
#include "wire/shell_names.hpp"
#include "wire/unique_fd.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace korrin_desktop::platform {

class App;
class CommandTable;
class InvokeChannel;

// Raw bytes of a request body, mapped from the descriptor the page's bytes arrived in.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}
  Bytes(const std::uint8_t* mapped, std::size_t size);  // takes over an mmap'ed region
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  ~Bytes();

  [[nodiscard]] const std::uint8_t* data() const { return mapped_ ? mapped_ : owned_.data(); }
  [[nodiscard]] std::size_t size() const { return mapped_ ? mapped_size_ : owned_.size(); }
  [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }

 private:
  std::vector<std::uint8_t> owned_;
  const std::uint8_t* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
};

// The head of a byte answer that streams (InvokeResponder::start_stream).
struct StreamHead {
  int status = 0;
  std::string_view json;
  std::optional<std::uint64_t> length;
};

// The one-shot reply of a call. It may move to any thread and reply from there: the answer goes
// straight onto the page's socket. Dropping it without a reply rejects the call, so that no page
// waits forever. A page that has gone meanwhile simply gets nothing.
class InvokeResponder {
 public:
  InvokeResponder(std::shared_ptr<InvokeChannel> channel, std::uint64_t id);
  InvokeResponder(InvokeResponder&& other) noexcept;
  InvokeResponder& operator=(InvokeResponder&&) = delete;
  InvokeResponder(const InvokeResponder&) = delete;
  ~InvokeResponder();

  // Resolves with a JSON value, given as its compact text.
  void resolve_json(std::string json) &&;
  // Resolves with `size` bytes read from `fd` at `offset`; takes ownership of `fd`. The bytes
  // move once, from the descriptor into the page's array.
  void resolve_fd(int fd, std::uint64_t offset, std::uint64_t size) &&;
  // The same, giving `slot` back to its budget once the descriptor has left the shell: sent, or
  // dropped with a page that has gone.
  void resolve_fd(int fd, std::uint64_t offset, std::uint64_t size, DescriptorBudget::Slot slot) &&;
  // Rejects with a text.
  void reject(std::string error) &&;

  // Starts a byte answer whose bytes follow as they arrive: sends the page its head (a status,
  // a JSON text, the announced length if there is one) with one end of a fresh stream socket,
  // and returns the other end as the stream this side writes the bytes to (answer_stream.hpp:
  // writes never wait for the page, and what the page has not read when the stream is finished
  // is delivered from this page's channel as it reads). The call is then settled by
  // `end_stream` once all the bytes are written, or rejected. `keep` is released once the page's
  // end has left the shell and this side's end is closed.
  //
  //   auto stream = responder.start_stream({.status = 200, .json = "{}", .length = body.size()});
  //   if (!stream || !stream->write(body)) return std::move(responder).reject("...");
  //   std::move(*stream).finish();
  //   std::move(responder).end_stream(body.size());
  [[nodiscard]] std::expected<AnswerStream, std::string> start_stream(const StreamHead& head,
                                                                      std::shared_ptr<void> keep = {});
  // Settles a streamed answer: `total` bytes were written, and the stream is finished.
  void end_stream(std::uint64_t total) &&;

 private:
  std::shared_ptr<InvokeChannel> channel_;
  std::uint64_t id_;
};

struct InvokeRequest {
  // The command's name as its table holds it, which lives as long as the process.
  std::string_view name;
  // The argument: a JSON value, or raw bytes when the page passed bytes.
  std::variant<nlohmann::json, Bytes> body;
  HeaderList headers;
  // The label of the window whose web view carried the call.
  std::string window;
  InvokeResponder responder;

  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// Why a relay was not handed to a page.
enum class RelayNotSent {
  no_page_socket,    // the page has no invoke socket yet, or its process has gone
  no_answer_socket,  // the system gave no socket for the answer
};

// Hands a relayed control message to `window.__krDesktopControl(relay_id, message_json,
// {id: session_id})` of the page of the window labelled `label`, as data on its invoke socket:
// the page parses the text, nothing is compiled. The page's extension sends the answer of the
// document it handed the message to on the answer socket that the returned lease lends this
// relay (relay_answers.hpp), so the answer reaches the waiting thread without the shell's main
// thread. From any thread; nothing is sent when it fails.
[[nodiscard]] std::expected<RelayAnswerSockets::Lease, RelayNotSent> push_relay_to_window(
    std::string_view label, std::uint64_t relay_id, std::string_view session_id, std::string_view message_json);

// A thread's wait for the page of the window labelled `label` to have its invoke socket, which
// the page asks for as soon as WebKit has made it. Made before the thread looks for the window on
// the main thread, so that a window that goes after that look ends the wait at once.
//
//   platform::PageSocketWait wait(label);
//   if (auto lease = push_relay_to_window(label, ...)) ...
//   else if (window exists, asked on the main thread) wait.wait_until(deadline), then try again
class PageSocketWait {
 public:
  explicit PageSocketWait(std::string label);
  PageSocketWait(const PageSocketWait&) = delete;
  PageSocketWait& operator=(const PageSocketWait&) = delete;
  ~PageSocketWait();

  // Off the main thread: true once the page has its socket; false when the window went or
  // `deadline` passed first.
  [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend void forget_window_page(std::string_view label);
  const std::string label_;
  bool window_gone_ = false;  // guarded by the lock of the windows' sockets
};

// Called when the window labelled `label` goes: no relay reaches its page from then on, and
// the waits for its socket end.
void forget_window_page(std::string_view label);

// The window whose web view carried a call, as the channel needs to know it.
struct InvokeCaller {
  std::string label;
  // Whether the web view's current main-frame document may call commands.
  bool accepts_commands = false;
};

// Where the calls of one web view go. The channel knows nothing of windows or of the
// application: the window that connects it says how to find it and whom to hand calls to.
struct InvokeRoute {
  // The window of `view`; none once it has gone. Main thread.
  std::optional<InvokeCaller> (*caller)(WebKitWebView* view) = nullptr;
  // The commands the calls are matched against, and the application their handlers get.
  const CommandTable* commands = nullptr;
  App* app = nullptr;
};

// Answers the web view's requests for invoke sockets, whose calls go by `route` (main thread).
void connect_invoke(WebKitWebView* view, InvokeRoute route);

}  // namespace korrin_desktop::platform
