/*
 * Connects the HTTP client's body sink to the page's stream. on_head checks the announced length,
 * builds the header JSON and opens the page stream through start_. on_data then forwards each
 * chunk and counts it against the limit. Either callback that refuses goes through stop, which
 * records the reason in failure_; finish reports that reason in place of the body.
 */
#include "account/cloud_reply.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/header_text.hpp"

namespace korrin_desktop::account {
namespace {

// In byte order, which is the order of the header JSON's keys.
constexpr std::array<std::string_view, 4> kCopiedHeaders = {"content-type", "retry-after", "x-korrin-sha256",
                                                            "x-korrin-version"};

std::string write_failure_text(int error) {
  // A broken pipe or reset connection means the page's side has closed, so the person gets a plain
  // message instead of the system's error text.
  if (error == EPIPE || error == ECONNRESET) return "the page has gone";
  return std::string("the answer could not be passed on: ") + std::strerror(error);
}

}  // namespace

std::string cloud_header_json(const platform::HttpHead& head) {
  nlohmann::json headers = nlohmann::json::object();
  for (std::string_view name : kCopiedHeaders)
    if (auto value = header_text(head.header(name))) headers[std::string(name)] = std::string(*value);
  // Header text is plain ASCII, so the writer has nothing to replace.
  return headers.dump();
}

CloudReplyStream::CloudReplyStream(std::uint64_t max_body, StartStream start)
    : max_body_(max_body), start_(std::move(start)) {
  sink_.on_head = [this](const platform::HttpHead& head) { return on_head(head); };
  sink_.on_data = [this](std::span<const std::uint8_t> bytes) { return on_data(bytes); };
}

std::string CloudReplyStream::too_large_text() const {
  // The figure is whole MiB, rounded down. With a max_body of 200 * 1024 * 1024 the text reads
  // "larger than 200 MiB".
  return "the answer's body is larger than " + std::to_string(max_body_ / (1024 * 1024)) + " MiB";
}

bool CloudReplyStream::stop(std::string why) {
  failure_ = std::move(why);
  return false;
}

bool CloudReplyStream::on_head(const platform::HttpHead& head) {
  head_seen_ = true;
  body_.status = head.status;  // three digits: HTTP/1.1 has no other
  // A missing Content-Length counts as 0 here, so only an announced oversize is refused before the
  // page hears of it. A body with no announced length is bounded later, in on_data.
  if (head.content_length.value_or(0) > max_body_) return stop(too_large_text());
  const std::string json = cloud_header_json(head);
  auto stream = start_({.status = head.status, .json = json, .length = head.content_length});
  if (!stream) return stop(stream.error());
  stream_ = std::move(*stream);
  return true;
}

bool CloudReplyStream::on_data(std::span<const std::uint8_t> bytes) {
  if (!started()) return stop("the answer's body came before its head");
  // body_.size never exceeds max_body_, because each chunk is checked before it is counted, so
  // this subtraction cannot wrap. With a limit of 10 and 8 bytes already sent, a 3-byte chunk is
  // refused.
  if (bytes.size() > max_body_ - body_.size) return stop(too_large_text());
  // Small, and bounded by the same limit: the revocation rule needs the whole of it.
  if (body_.status == 401) body_.kept.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!stream_->write(bytes)) return stop(write_failure_text(errno));
  body_.size += bytes.size();
  return true;
}

std::expected<CloudBody, std::string> CloudReplyStream::finish() && {
  // Taking stream_ out first means that on every early return the stream is dropped and so closes
  // at once. Only a transfer that ended well reaches the stream's own finish.
  auto stream = std::exchange(stream_, std::nullopt);
  if (failure_) return std::unexpected(*failure_);
  if (!head_seen_) return std::unexpected(std::string("the site's answer had no head"));
  if (stream) std::move(*stream).finish();
  return std::move(body_);
}

}  // namespace korrin_desktop::account
