#pragma once
// The streamed answers of one page's calls (wire::answer::StreamHead) on their way into the
// page's arrays. Each array is allocated when the head arrives and filled straight from the
// stream as it becomes readable; the call settles with {status, headers, body} once the stream
// has reached its end and the shell's StreamEnd has come, whichever is later (the shell sends
// that packet only after the last byte).
//
//   streams.start(std::move(call), head, packet.fds, document);
//   if (streams.end(id, answer)) ...   // the packet was for an open stream
//   streams.close_other_documents(document);

#include <jsc/jsc.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "invoke_wire.hpp"
#include "pending_call.hpp"
#include "unique_fd.hpp"

namespace korrin_desktop::webext {

class ReplyStreams {
 public:
  ReplyStreams();
  ReplyStreams(const ReplyStreams&) = delete;
  ReplyStreams& operator=(const ReplyStreams&) = delete;
  ~ReplyStreams();

  // Takes `call`, whose answer's head has come with the stream of its bytes among `fds`. A call
  // of a document other than `document` (the one shown now) is rejected, and its stream closed.
  void start(std::unique_ptr<PendingCall> call, const platform::wire::answer::StreamHead& head,
             std::vector<platform::UniqueFd>& fds, JSCContext* document);
  // The next packet of a call whose stream is open: its StreamEnd, or an Error that rejects it.
  // False, with nothing done, when `call` has no open stream.
  bool end(std::uint64_t call, const platform::wire::Answer& answer);
  // A document that has gone no longer waits for its answers' bytes: closing their streams stops
  // the shell's transfers instead of filling arrays that nobody will see.
  void close_other_documents(JSCContext* document);
  // Rejects every open stream's call with `why`, and closes the streams.
  void fail_all(std::string_view why);
  // Closes every stream, settling nothing: the page's documents are gone.
  void clear();

 private:
  struct Stream;
  static gboolean on_readable(gint fd, GIOCondition, gpointer data);
  void settle(std::uint64_t call);
  void drop(std::uint64_t call, std::string_view why);

  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams_;
};

}  // namespace korrin_desktop::webext
