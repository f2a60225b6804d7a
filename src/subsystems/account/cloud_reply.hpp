#pragma once
// The answer of kr_cloud_request as it reaches the page: the site's status and header JSON go as
// the head of a streamed answer (InvokeResponder::start_stream), and the body's bytes follow on
// the stream as they arrive, so that the page's process fills the page's array while the
// download runs. What the page's invoke function resolves with is documented in
// docs/page-api.md.
//
//   CloudReplyStream reply(kMaxCloudBody, [&](const platform::StreamHead& head) {
//     return responder.start_stream(head);
//   });
//   auto answer = client.stream(request, reply.sink());
//   auto stopped = reply.failure();
//   auto body = std::move(reply).finish();              // closes the stream: the page reads to its end
//   if (!answer) return fail("network: " + stopped.value_or(answer.error()));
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
#include "wire/unique_fd.hpp"

namespace korrin_desktop::account {

// The header JSON of an answer: a compact object of those of its headers content-type,
// retry-after, x-korrin-sha256 and x-korrin-version that it carries as header text (the first
// value of a repeated header), keys in that (byte) order; "{}" when none.
[[nodiscard]] std::string cloud_header_json(const platform::HttpHead& head);

// Sends the page the head of the answer and gives the socket its body is written to.
using StartStream = std::function<std::expected<platform::UniqueFd, std::string>(const platform::StreamHead&)>;

// What is left of an answer once its body has gone to the page.
struct CloudBody {
  int status = 0;
  std::uint64_t size = 0;
  // The body of a 401 answer, which the revocation rule reads; empty for any other status.
  std::string kept;
};

// Streams one answer to the page from the sink it fills. A body announced longer than
// `max_body` stops the transfer before the page hears of it; one found longer, or a page that
// has gone or stopped reading, stops it mid-stream. Blocking thread.
class CloudReplyStream {
 public:
  CloudReplyStream(std::uint64_t max_body, StartStream start);
  CloudReplyStream(const CloudReplyStream&) = delete;
  CloudReplyStream& operator=(const CloudReplyStream&) = delete;

  [[nodiscard]] platform::BodySink& sink() { return sink_; }
  // Why the stream stopped the transfer, when it did: the text that follows "network: ".
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  // Whether the page has the head (and so the stream).
  [[nodiscard]] bool started() const { return stream_.get() >= 0; }
  // Closes the stream, after the last byte when the transfer ended well.
  [[nodiscard]] std::expected<CloudBody, std::string> finish() &&;

 private:
  bool on_head(const platform::HttpHead& head);
  bool on_data(std::span<const std::uint8_t> bytes);
  bool stop(std::string why);
  [[nodiscard]] std::string too_large_text() const;

  const std::uint64_t max_body_;
  StartStream start_;
  platform::BodySink sink_;
  platform::UniqueFd stream_{-1};
  std::optional<std::string> failure_;
  bool head_seen_ = false;
  CloudBody body_;
};

}  // namespace korrin_desktop::account
