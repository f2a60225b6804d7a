// Settling a page's call with its answer (pending_call.hpp).

#include "pending_call.hpp"

#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "ascii_json.hpp"
#include "fresh_memory.hpp"
#include "io_error.hpp"
#include "js_values.hpp"
#include "read_to_end.hpp"

namespace korrin_desktop::webext {
namespace {

namespace platform = korrin_desktop::platform;
namespace wire = korrin_desktop::platform::wire;

constexpr std::string_view kUnreadable = "the reply's bytes could not be read";

// Settles a call with the bytes of a file, which may have shrunk or grown since the shell looked
// at its size: the page gets what the read finds up to the file's end, or the system's text for a
// read that fails, never a part of the file passing for the whole.
void settle_with_file(const PendingCall& call, int fd, std::uint64_t offset, std::uint64_t size) {
  // The array is allocated here and filled straight from the descriptor: JavaScriptCore does not
  // accept array buffers over memory it did not allocate.
  std::uint8_t* dest = nullptr;
  g_autoptr(JSCValue) array = new_bytes(call, size, &dest, Filling::FromFile);
  if (array == nullptr) return;
  auto got = platform::fill_from_file(fd, dest, size, offset);
  std::expected<std::string, int> rest;
  if (got && *got == size) rest = platform::read_rest(fd, offset + size);
  const int error_number = !got ? got.error() : !rest ? rest.error() : 0;
  if (error_number != 0) return call.reject_with(platform::io_error_text(error_number));
  if (*got == size && rest->empty()) return call.resolve_with(array);
  const std::size_t total = *got + rest->size();
  std::uint8_t* into = nullptr;
  g_autoptr(JSCValue) whole = new_bytes(call, total, &into);
  if (whole == nullptr) return;
  if (*got > 0) std::memcpy(into, dest, *got);
  if (!rest->empty()) std::memcpy(into + *got, rest->data(), rest->size());
  call.resolve_with(whole);
}

// Settles a call with the value of a JSON answer. The engine parses the text straight from its
// bytes, with no JavaScript string of the whole text made first: such a string would be copied
// twice more on its way in (to 16 bits when any character is outside ASCII), and then kept for the
// collector. The characters outside ASCII are written as escapes first (ascii_json.hpp), which
// keeps the engine's copies and its parse in 8 bits. A text that this way does not take (not
// UTF-8, or not JSON at all) goes the page's own way, through JSON.parse in the glue, which gives
// the page the same value or the same parse error as ever. `json` must be followed by a NUL, as
// the text of every received packet is.
void settle_with_json(const PendingCall& call, std::string_view json) {
  JSCContext* ctx = call.context();
  const bool plain = wire::is_plain_ascii(json);
  const std::optional<std::string> escaped = plain ? std::nullopt : wire::escape_non_ascii(json);
  if (plain || escaped) {
    g_autoptr(JSCValue) value = jsc_value_new_from_json(ctx, escaped ? escaped->c_str() : json.data());
    clear_exception(ctx);
    if (value != nullptr) return call.resolve_with(value);
  }
  g_autoptr(JSCValue) text = string_of(ctx, json);
  call_and_drop(call.helpers->settle_json(), {call.resolve.get(), call.reject.get(), text});
}

void settle_with_bytes(const PendingCall& call, std::string_view bytes) {
  std::uint8_t* dest = nullptr;
  g_autoptr(JSCValue) array = new_bytes(call, bytes.size(), &dest);
  if (array == nullptr) return;
  if (!bytes.empty()) std::memcpy(dest, bytes.data(), bytes.size());
  call.resolve_with(array);
}

}  // namespace

void PendingCall::resolve_with(JSCValue* value) const { call_and_drop(resolve.get(), {value}); }

void PendingCall::reject_with(std::string_view text) const {
  g_autoptr(JSCValue) value = string_of(context(), text);
  call_and_drop(reject.get(), {value});
}

JSCValue* new_bytes(const PendingCall& call, std::uint64_t size, std::uint8_t** data, Filling filling) {
  g_autoptr(JSCValue) length = jsc_value_new_number(call.context(), static_cast<double>(size));
  g_autoptr(JSCValue) array = call_function(call.helpers->allocate(), {call.reject.get(), length});
  if (array == nullptr || !jsc_value_is_typed_array(array)) return nullptr;
  gsize count = 0;
  *data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &count));
  if (count != size || (*data == nullptr && size > 0)) {
    call.reject_with(kUnreadable);
    return nullptr;
  }
  // Its pages faulted in together rather than one by one.
  if (filling == Filling::AtOnce) (void)platform::prepare_for_filling(*data, size);
  return static_cast<JSCValue*>(g_steal_pointer(&array));
}

void settle(const PendingCall& call, const wire::Answer& answer, std::vector<platform::UniqueFd>& fds) {
  if (const auto* json = std::get_if<wire::answer::Json>(&answer)) return settle_with_json(call, json->text);
  if (const auto* error = std::get_if<wire::answer::Error>(&answer)) return call.reject_with(error->text);
  if (const auto* bytes = std::get_if<wire::answer::Bytes>(&answer)) return settle_with_bytes(call, bytes->bytes);
  if (const auto* in_fd = std::get_if<wire::answer::BytesInFd>(&answer)) {
    if (fds.size() != 1) return call.reject_with(kUnreadable);
    return settle_with_file(call, fds.front().get(), in_fd->offset, in_fd->size);
  }
  // A stream's end without its head.
  if (std::holds_alternative<wire::answer::StreamEnd>(answer)) return call.reject_with(kUnreadable);
}

}  // namespace korrin_desktop::webext
