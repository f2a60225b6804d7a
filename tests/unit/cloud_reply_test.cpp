#include "account/cloud_reply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wire/invoke_wire.hpp"

namespace korrin_desktop {
namespace {

using account::CloudReplyWriter;

platform::HttpHead head_of(int status, std::vector<platform::HttpHeader> headers,
                           std::optional<std::uint64_t> length = std::nullopt) {
  platform::HttpHead head;
  head.status = status;
  head.headers = std::move(headers);
  head.content_length = length;
  return head;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string contents(const account::CloudFrame& frame) {
  std::string out(frame.size, '\0');
  EXPECT_TRUE(platform::wire::read_at(frame.fd.get(), out.data(), out.size(), 0));
  return out;
}

TEST(CloudHeaderJson, CopiesTheFourHeadersInKeyOrder) {
  const auto head = head_of(200, {{"x-korrin-version", "7"},
                                  {"content-type", "application/json"},
                                  {"x-other", "dropped"},
                                  {"retry-after", "120"},
                                  {"x-korrin-sha256", "ab12"},
                                  {"content-type", "text/plain"}});
  EXPECT_EQ(account::cloud_header_json(head),
            R"({"content-type":"application/json","retry-after":"120","x-korrin-sha256":"ab12","x-korrin-version":"7"})");
}

TEST(CloudHeaderJson, LeavesOutValuesThatAreNotHeaderTextAndGivesAnEmptyObject) {
  EXPECT_EQ(account::cloud_header_json(head_of(204, {})), "{}");
  // The first value of a repeated header decides, even when a later one would be text.
  EXPECT_EQ(account::cloud_header_json(
                head_of(200, {{"content-type", "caf\xc3\xa9"}, {"content-type", "text/plain"}, {"retry-after", "1\t2"}})),
            R"({"retry-after":"1\t2"})");
}

TEST(CloudReplyHead, StatusAndLengthAreBigEndian) {
  const std::string head = account::cloud_reply_head(404, "{}");
  EXPECT_EQ(head, std::string("\x01\x94\x00\x00\x00\x02{}", 8));
  const std::string json(300, 'x');
  const std::string long_head = account::cloud_reply_head(65535, json);
  ASSERT_EQ(long_head.size(), 306u);
  EXPECT_EQ(long_head.substr(0, 6), std::string("\xff\xff\x00\x00\x01\x2c", 6));
}

TEST(CloudReplyWriter, WritesStatusHeadersAndBodyIntoOneSealedFile) {
  CloudReplyWriter writer(1024);
  auto& sink = writer.sink();
  ASSERT_TRUE(sink.on_head(head_of(201, {{"content-type", "text/plain"}}, 11)));
  ASSERT_TRUE(sink.on_data(bytes_of("hello ")));
  ASSERT_TRUE(sink.on_data(bytes_of("world")));
  auto frame = std::move(writer).finish();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const std::string json = R"({"content-type":"text/plain"})";
  EXPECT_EQ(frame->size, 6 + json.size() + 11);
  EXPECT_EQ(frame->body_offset, 6 + json.size());
  EXPECT_EQ(frame->status, 201);
  EXPECT_EQ(contents(*frame), account::cloud_reply_head(201, json) + "hello world");
  EXPECT_TRUE(platform::wire::is_sealed_memory_file(frame->fd.get(), frame->size));
  EXPECT_EQ(::write(frame->fd.get(), "x", 1), -1);
}

TEST(CloudReplyWriter, ABodyWithoutAnnouncedLengthGrowsTheFileAndAnEmptyOneIsSixPlusN) {
  CloudReplyWriter growing(1 << 20);
  ASSERT_TRUE(growing.sink().on_head(head_of(200, {})));
  const std::string piece(40000, 'z');
  ASSERT_TRUE(growing.sink().on_data(bytes_of(piece)));
  ASSERT_TRUE(growing.sink().on_data(bytes_of(piece)));
  auto grown = std::move(growing).finish();
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->size, 8u + 80000u);

  CloudReplyWriter empty(1024);
  ASSERT_TRUE(empty.sink().on_head(head_of(204, {})));
  auto frame = std::move(empty).finish();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(contents(*frame), std::string("\x00\xcc\x00\x00\x00\x02{}", 8));
}

TEST(CloudReplyWriter, ABodyOverTheBoundStopsTheTransfer) {
  CloudReplyWriter announced(10 * 1024 * 1024);
  EXPECT_FALSE(announced.sink().on_head(head_of(200, {}, 10 * 1024 * 1024 + 1)));
  EXPECT_EQ(announced.failure(), "the answer's body is larger than 10 MiB");
  EXPECT_FALSE(std::move(announced).finish().has_value());

  CloudReplyWriter found(10);
  ASSERT_TRUE(found.sink().on_head(head_of(200, {})));
  EXPECT_TRUE(found.sink().on_data(bytes_of("0123456789")));
  EXPECT_FALSE(found.sink().on_data(bytes_of("!")));
  EXPECT_TRUE(found.failure().has_value());
  EXPECT_FALSE(std::move(found).finish().has_value());
}

}  // namespace
}  // namespace korrin_desktop
