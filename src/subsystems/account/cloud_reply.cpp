#include "account/cloud_reply.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "account/header_text.hpp"

namespace korrin_desktop::account {
namespace {

// In byte order, which is the order of the header JSON's keys.
constexpr std::array<std::string_view, 4> kCopiedHeaders = {"content-type", "retry-after", "x-korrin-sha256",
                                                            "x-korrin-version"};

void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string cloud_header_json(const platform::HttpHead& head) {
  nlohmann::json headers = nlohmann::json::object();
  for (std::string_view name : kCopiedHeaders)
    if (auto value = header_text(head.header(name))) headers[std::string(name)] = std::string(*value);
  // Header text is plain ASCII, so the writer has nothing to replace.
  return headers.dump();
}

std::string cloud_reply_head(std::uint16_t status, std::string_view header_json) {
  std::string out;
  out.reserve(kCloudReplyFixed + header_json.size());
  put_be(out, status, 2);
  put_be(out, header_json.size(), 4);
  out.append(header_json);
  return out;
}

CloudReplyWriter::CloudReplyWriter(std::uint64_t max_body) : max_body_(max_body) {
  sink_.on_head = [this](const platform::HttpHead& head) { return on_head(head); };
  sink_.on_data = [this](std::span<const std::uint8_t> bytes) { return on_data(bytes); };
}

std::string CloudReplyWriter::too_large_text() const {
  return "the answer's body is larger than " + std::to_string(max_body_ / (1024 * 1024)) + " MiB";
}

bool CloudReplyWriter::stop(std::string why) {
  failure_ = std::move(why);
  return false;
}

bool CloudReplyWriter::on_head(const platform::HttpHead& head) {
  status_ = head.status;  // three digits: HTTP/1.1 has no other
  const std::uint64_t announced = head.content_length.value_or(0);
  if (announced > max_body_) return stop(too_large_text());
  const std::string prefix = cloud_reply_head(static_cast<std::uint16_t>(head.status), cloud_header_json(head));
  body_offset_ = prefix.size();
  auto file = platform::MemoryFile::create("korrin-cloud-reply", body_offset_ + announced);
  if (!file) return stop(file.error());
  if (!file->write_at(0, bytes_of(prefix))) return stop("the reply could not be written");
  file_.emplace(std::move(*file));
  return true;
}

bool CloudReplyWriter::on_data(std::span<const std::uint8_t> bytes) {
  if (!file_) return stop("the answer's body came before its head");
  if (bytes.size() > max_body_ - body_size_) return stop(too_large_text());
  if (!file_->write_at(body_offset_ + body_size_, bytes)) return stop("the reply could not be written");
  body_size_ += bytes.size();
  return true;
}

std::expected<CloudFrame, std::string> CloudReplyWriter::finish() && {
  if (failure_) return std::unexpected(*failure_);
  if (!file_) return std::unexpected(std::string("the site's answer had no head"));
  const std::uint64_t size = body_offset_ + body_size_;
  auto sealed = std::move(*file_).seal(size);
  file_.reset();
  if (!sealed) return std::unexpected(sealed.error());
  return CloudFrame{.fd = std::move(*sealed), .size = size, .status = status_, .body_offset = body_offset_};
}

}  // namespace korrin_desktop::account
