#pragma once
// `CloudReply`: the bytes with which kr_cloud_request answers a page, decoded by the bridge's
// cloud.request:
//
//   bytes 0..1        the answer's HTTP status, unsigned 16-bit, big-endian
//   bytes 2..5        N, the length of the header JSON, unsigned 32-bit, big-endian
//   bytes 6..5+N      the header JSON: a compact object of those of the answer's headers
//                     content-type, retry-after, x-korrin-sha256 and x-korrin-version that it
//                     carries as header text, keys in that (byte) order; "{}" when none
//   bytes 6+N..       the answer's body, byte for byte
//
// The frame is written once, straight from the answer as it arrives, into a memory file that is
// then sealed and handed to the page's process, which reads it into the page's array:
//
//   CloudReplyWriter writer(kMaxCloudBody);
//   auto head = client.stream(request, writer.sink());
//   if (!head) return fail("network: " + writer.failure().value_or(head.error()));
//   auto frame = std::move(writer).finish();             // a sealed file of 6 + N + body bytes

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "fs/memory_file.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::account {

// The length of the fixed part before the header JSON.
inline constexpr std::size_t kCloudReplyFixed = 6;

// The header JSON of an answer (first value of a repeated header; values that are not header
// text left out).
[[nodiscard]] std::string cloud_header_json(const platform::HttpHead& head);

// The first 6 + N bytes of a frame.
[[nodiscard]] std::string cloud_reply_head(std::uint16_t status, std::string_view header_json);

// A finished frame: a sealed memory file of exactly `size` bytes.
struct CloudFrame {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
  int status = 0;
  std::uint64_t body_offset = 0;  // 6 + N
};

// Fills one frame from an answer streamed to its sink. The file is sized from the announced
// length before the first byte is written; a body announced or found longer than `max_body`
// stops the transfer. Worker thread.
class CloudReplyWriter {
 public:
  explicit CloudReplyWriter(std::uint64_t max_body);
  CloudReplyWriter(const CloudReplyWriter&) = delete;
  CloudReplyWriter& operator=(const CloudReplyWriter&) = delete;

  [[nodiscard]] platform::BodySink& sink() { return sink_; }
  // Why the writer stopped the transfer, when it did: the text that follows "network: ".
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  // Seals the frame once the transfer has ended well.
  [[nodiscard]] std::expected<CloudFrame, std::string> finish() &&;

 private:
  bool on_head(const platform::HttpHead& head);
  bool on_data(std::span<const std::uint8_t> bytes);
  bool stop(std::string why);
  [[nodiscard]] std::string too_large_text() const;

  const std::uint64_t max_body_;
  platform::BodySink sink_;
  std::optional<platform::MemoryFile> file_;
  std::optional<std::string> failure_;
  int status_ = 0;
  std::uint64_t body_offset_ = 0;
  std::uint64_t body_size_ = 0;
};

}  // namespace korrin_desktop::account
