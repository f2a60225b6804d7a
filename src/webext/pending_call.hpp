#pragma once
// A page's call that waits for its answer, and how each kind of answer settles it: a JSON value,
// a rejection, bytes inside the packet or read from the descriptor that came with it. The
// streamed answer, which settles over many turns of the loop, is reply_stream.hpp's.

#include <jsc/jsc.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "invoke_wire.hpp"
#include "js_refs.hpp"
#include "unique_fd.hpp"

namespace korrin_desktop::webext {

// The page-side helpers of one document (see invoke_glue.js), kept by each of its waiting calls.
class Helpers {
 public:
  Helpers(GObjectRef<JSCValue> settle_json, GObjectRef<JSCValue> allocate)
      : settle_json_(std::move(settle_json)), allocate_(std::move(allocate)) {}
  // (resolve, reject, text): resolves with the value of a JSON text, or rejects with the parse error.
  [[nodiscard]] JSCValue* settle_json() const { return settle_json_.get(); }
  // (reject, size): a new Uint8Array, or undefined once the allocation's error has rejected the call.
  [[nodiscard]] JSCValue* allocate() const { return allocate_.get(); }

 private:
  GObjectRef<JSCValue> settle_json_;
  GObjectRef<JSCValue> allocate_;
};

// A call waiting for its answer. It keeps the promise's settle functions, which keep their
// context alive: a document that has gone away meanwhile gets a settled promise nobody sees.
struct PendingCall {
  GObjectRef<JSCValue> resolve;
  GObjectRef<JSCValue> reject;
  std::shared_ptr<const Helpers> helpers;

  // The script context of the document that made the call.
  [[nodiscard]] JSCContext* context() const { return jsc_value_get_context(resolve.get()); }
  void resolve_with(JSCValue* value) const;
  void reject_with(std::string_view text) const;
};

// How a new array will be filled: whole at once (readied here), piece by piece as a stream
// brings it (readied by the stream just ahead of its bytes), or from a file by
// platform::fill_from_file (which readies each of its slices).
enum class Filling { AtOnce, AsItArrives, FromFile };

// A new Uint8Array of `size` bytes and its memory, made by the page's own constructor; null
// once the allocation's error (an array too large, say) has rejected the call.
[[nodiscard]] JSCValue* new_bytes(const PendingCall& call, std::uint64_t size, std::uint8_t** data,
                                  Filling filling = Filling::AtOnce);

// Settles the call with its answer, whose descriptors are `fds`. A relay and a stream's head
// never come here; a stream's end without its head fails the call.
void settle(const PendingCall& call, const platform::wire::Answer& answer, std::vector<platform::UniqueFd>& fds);

}  // namespace korrin_desktop::webext
