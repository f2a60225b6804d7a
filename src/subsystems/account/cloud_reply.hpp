#pragma once
// The answer of kr_cloud_request as it reaches the page: the site's status and header JSON go as
// the head of a streamed answer (InvokeResponder::start_stream), and the body's bytes follow on
// the stream as they arrive, so that the page's process fills the page's array while the
// download runs. The site's call never waits for the page: what a page that pauses has not read
// waits in the shell (platform::AnswerStream), so the call ends by its own clock, and the rest
// reaches the page as it reads. What the page's invoke function resolves with is documented in
// docs/page-api.md.
//
//   CloudReplyStream reply(kMaxCloudBody, [&](const platform::StreamHead& head) {
//     return responder.start_stream(head);
//   });
//   auto answer = client.stream(request, reply.sink());
//   if (!answer) return fail("network: " + reply.failure().value_or(answer.error()));  // the stream closes with `reply`
//   auto body = std::move(reply).finish();              // the page reads to the stream's end
//   if (!body) return fail("network: " + body.error());
//   std::move(responder).end_stream(body->size);

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/invoke.hpp"
#include "net/http_client.hpp"

namespace korrin_desktop::account {

// The header JSON of an answer: a compact object of those of its headers content-type,
// retry-after, x-korrin-sha256 and x-korrin-version that it carries as header text (the first
// value of a repeated header), keys in that (byte) order; "{}" when none.
[[nodiscard]] std::string cloud_header_json(const platform::HttpHead& head);

// Sends the page the head of the answer and gives the stream its body is written to.
using StartStream = std::function<std::expected<platform::AnswerStream, std::string>(const platform::StreamHead&)>;

// What is left of an answer once its body has gone to the page.
struct CloudBody {
  int status = 0;
  std::uint64_t size = 0;
  // The body of a 401 answer, which the revocation rule reads; empty for any other status.
  std::string kept;
};

// Streams one answer to the page from the sink it fills. A body announced longer than
// `max_body` stops the transfer before the page hears of it; one found longer, or a page that
// has gone, stops it mid-stream. A page that does not read does not slow the transfer: what it
// has not taken waits, the body once at most. Dropped without `finish`, it closes the stream at
// once. Blocking thread.
class CloudReplyStream {
 public:
  CloudReplyStream(std::uint64_t max_body, StartStream start);
  CloudReplyStream(const CloudReplyStream&) = delete;
  CloudReplyStream& operator=(const CloudReplyStream&) = delete;

  [[nodiscard]] platform::BodySink& sink() { return sink_; }
  // Why the stream stopped the transfer, when it did: the text that follows "network: ".
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  // Whether the page has the head (and so the stream).
  [[nodiscard]] bool started() const { return stream_.has_value(); }
  // For a transfer that ended well: finishes the stream, which closes after the last byte, once
  // the page has read what still waits. After a failure it closes the stream at once.
  [[nodiscard]] std::expected<CloudBody, std::string> finish() &&;

 private:
  bool on_head(const platform::HttpHead& head);
  bool on_data(std::span<const std::uint8_t> bytes);
  bool stop(std::string why);
  [[nodiscard]] std::string too_large_text() const;

  const std::uint64_t max_body_;
  StartStream start_;
  platform::BodySink sink_;
  std::optional<platform::AnswerStream> stream_;
  std::optional<std::string> failure_;
  bool head_seen_ = false;
  CloudBody body_;
};

}  // namespace korrin_desktop::account
