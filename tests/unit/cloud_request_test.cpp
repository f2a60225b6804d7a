/*
 * Tests how a kr_cloud_request call's headers shape the outgoing request. The X-KR-Method value is
 * upper-cased, and GET is used when it is absent or not header text. x-kr-content-type is passed
 * on as given, and application/octet-stream is used when it is missing or not header text. Also
 * tests which 401 codes count as revocation.
 */
#include "account/cloud_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korrin_desktop {
namespace {

// The responder has no page behind it, as these tests only read the request.
platform::InvokeRequest request_with(std::optional<std::string> method, std::optional<std::string> type) {
  platform::InvokeRequest request{.name = "kr_cloud_request", .body = platform::Bytes(), .headers = {},
                                  .window = "main", .responder = platform::InvokeResponder(nullptr, 0)};
  if (method) request.headers.emplace_back("X-KR-Method", *method);
  if (type) request.headers.emplace_back("x-kr-content-type", *type);
  return request;
}

TEST(CloudRequest, MethodIsTheHeaderInUpperCaseElseGet) {
  struct Case {
    std::optional<std::string> header;
    std::string method;
  };
  const Case cases[] = {
      {std::nullopt, "GET"},
      {"post", "POST"},
      {"PoSt", "POST"},
      {"put", "PUT"},
      {"", ""},
      {"post\n", "GET"},  // not header text: as if absent
      {"p\xc3\xb6st", "GET"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::request_method(request_with(c.header, std::nullopt)), c.method) << c.header.value_or("(none)");
}

TEST(CloudRequest, ContentTypeIsTheHeaderElseOctetStream) {
  EXPECT_EQ(account::request_content_type(request_with(std::nullopt, std::nullopt)), "application/octet-stream");
  EXPECT_EQ(account::request_content_type(request_with(std::nullopt, "text/plain; charset=utf-8")),
            "text/plain; charset=utf-8");
  // A value holding CR LF is not header text, so the default is used and no second header line can
  // get through.
  EXPECT_EQ(account::request_content_type(request_with(std::nullopt, "a\r\nX-Injected: 1")), "application/octet-stream");
}

TEST(CloudRequest, OnlyTheFourRevocationCodesSignOut) {
  for (const char* code : {"account_inactive", "token_revoked", "token_expired", "invalid_token"})
    EXPECT_TRUE(account::is_revocation_code(code)) << code;
  // Only exact matches count: changed case, a trailing space and the empty code are all refused.
  for (const char* code : {"", "rate_limited", "TOKEN_EXPIRED", "token_expired ", "unauthorized"})
    EXPECT_FALSE(account::is_revocation_code(code)) << code;
}

}  // namespace
}  // namespace korrin_desktop
