// Cases in the manner of the web-platform-tests' urltestdata, written from the WHATWG URL
// Standard: each table holds inputs, an optional base, and the href or failure they give.

#include "net/url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin_desktop::platform {
namespace {

// One successful parse: the input, an optional base, and the exact serialised href it must
// produce.
struct HrefCase {
  std::string_view input;
  const char* base;  // nullptr: parsed without a base
  std::string_view href;
};

// One parse that must fail, with the full error string expected from Url::parse; base follows the
// same nullptr rule as HrefCase.
struct FailureCase {
  std::string_view input;
  const char* base;
  std::string_view error;
};

// Expected accessor results for one parse without a base. host is a plain string and hostname is
// optional, so a row like "korrin:/x" can expect host "" with hostname absent, telling "no host"
// apart from "empty host".
struct ComponentCase {
  std::string_view input;
  std::string_view scheme;
  std::string_view host;
  const char* hostname;  // nullptr: no host at all
  int port;              // -1: none
  std::string_view path;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
  // True when the URL keeps its path as one undivided string after the scheme, as mailto, data and
  // about URLs do.
  bool opaque_path;
};

// Parses with or without a base. A base that fails to parse becomes an error value with a "base
// did not parse" prefix, so a bad table row shows up as a mismatched expectation instead of
// dereferencing an empty result.
std::expected<Url, std::string> parse_case(std::string_view input, const char* base) {
  if (base == nullptr) return Url::parse(input);
  const auto base_url = Url::parse(base);
  if (!base_url) return std::unexpected("base did not parse: " + base_url.error());
  return Url::parse(input, *base_url);
}

// Besides matching the expected href, each case checks that the href is a fixed point: reparsing
// it without a base gives the same string. ASSERT inside the loop returns from the helper, so the
// first failing row ends the whole table.
template <std::size_t N>
void expect_hrefs(const std::array<HrefCase, N>& cases) {
  for (const HrefCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" base \""
                                    << (c.base ? c.base : "(none)") << "\"");
    const auto url = parse_case(c.input, c.base);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    // The href parses back to itself.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

template <std::size_t N>
void expect_failures(const std::array<FailureCase, N>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\" base \""
                                    << (c.base ? c.base : "(none)") << "\"");
    const auto url = parse_case(c.input, c.base);
    // The streamed url->href() is only evaluated when the assertion fails, which is exactly when
    // url holds a value, so the dereference is reached only in that case.
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error);
  }
}

template <std::size_t N>
void expect_components(const std::array<ComponentCase, N>& cases) {
  for (const ComponentCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
    // Components are always taken from a parse without a base.
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    // Comparing optionals makes an absent hostname differ from an empty one, which a plain string
    // comparison could not show.
    EXPECT_EQ(url->hostname(), c.hostname ? std::optional<std::string>(c.hostname) : std::nullopt);
    // A port of -1 maps to no port; any other value is narrowed to uint16_t, so table entries must
    // stay within 0 to 65535.
    const std::optional<std::uint16_t> port =
        c.port < 0 ? std::nullopt : std::optional(static_cast<std::uint16_t>(c.port));
    EXPECT_EQ(url->port(), port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query ? std::optional<std::string>(c.query) : std::nullopt);
    EXPECT_EQ(url->fragment(), c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt);
    EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
  }
}

// Shared base for the two resolution tables. Its last segment "d;p" and query "q" show which parts
// of the base survive: "?y" keeps the path, and an empty reference keeps path and query.
constexpr const char* kRfcBase = "http://a/b/c/d;p?q";

// Traced example: "../g" against /b/c/d;p first drops "d;p" as the file part, then ".." drops "c",
// leaving /b/g.
TEST(Url, ResolvesRfc3986NormalExamples) {
  constexpr std::array<HrefCase, 23> cases{{
      {"g:h", kRfcBase, "g:h"},
      {"g", kRfcBase, "http://a/b/c/g"},
      {"./g", kRfcBase, "http://a/b/c/g"},
      {"g/", kRfcBase, "http://a/b/c/g/"},
      {"/g", kRfcBase, "http://a/g"},
      {"//g", kRfcBase, "http://g/"},
      {"?y", kRfcBase, "http://a/b/c/d;p?y"},
      {"g?y", kRfcBase, "http://a/b/c/g?y"},
      {"#s", kRfcBase, "http://a/b/c/d;p?q#s"},
      {"g#s", kRfcBase, "http://a/b/c/g#s"},
      {"g?y#s", kRfcBase, "http://a/b/c/g?y#s"},
      {";x", kRfcBase, "http://a/b/c/;x"},
      {"g;x", kRfcBase, "http://a/b/c/g;x"},
      {"g;x?y#s", kRfcBase, "http://a/b/c/g;x?y#s"},
      {"", kRfcBase, "http://a/b/c/d;p?q"},
      {".", kRfcBase, "http://a/b/c/"},
      {"./", kRfcBase, "http://a/b/c/"},
      {"..", kRfcBase, "http://a/b/"},
      {"../", kRfcBase, "http://a/b/"},
      {"../g", kRfcBase, "http://a/b/g"},
      {"../..", kRfcBase, "http://a/"},
      {"../../", kRfcBase, "http://a/"},
      {"../../g", kRfcBase, "http://a/g"},
  }};
  expect_hrefs(cases);
}

TEST(Url, ResolvesRfc3986AbnormalExamples) {
  constexpr std::array<HrefCase, 16> cases{{
      {"../../../g", kRfcBase, "http://a/g"},
      {"../../../../g", kRfcBase, "http://a/g"},
      {"/./g", kRfcBase, "http://a/g"},
      {"/../g", kRfcBase, "http://a/g"},
      {"g.", kRfcBase, "http://a/b/c/g."},
      {".g", kRfcBase, "http://a/b/c/.g"},
      {"g..", kRfcBase, "http://a/b/c/g.."},
      {"..g", kRfcBase, "http://a/b/c/..g"},
      {"./../g", kRfcBase, "http://a/b/g"},
      {"./g/.", kRfcBase, "http://a/b/c/g/"},
      {"g/./h", kRfcBase, "http://a/b/c/g/h"},
      {"g/../h", kRfcBase, "http://a/b/c/h"},
      {"g;x=1/./y", kRfcBase, "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", kRfcBase, "http://a/b/c/y"},
      // The standard, unlike RFC 3986's strict parsers, reads a special URL with its own scheme
      // and no "//" as relative.
      {"http:g", kRfcBase, "http://a/b/c/g"},
      {"\\\\g\\h", kRfcBase, "http://g/h"},
  }};
  expect_hrefs(cases);
}

TEST(Url, ResolvesAgainstNonSpecialBaseWithAuthority) {
  constexpr std::array<HrefCase, 16> cases{{
      {"relative/path", "korrin://localhost/", "korrin://localhost/relative/path"},
      {"index.html", "korrin://localhost", "korrin://localhost/index.html"},
      {"c", "korrin://localhost/a/b", "korrin://localhost/a/c"},
      {"/c", "korrin://localhost/a/b", "korrin://localhost/c"},
      {"//other/c", "korrin://localhost/a/b", "korrin://other/c"},
      {"?q", "korrin://localhost/a/b", "korrin://localhost/a/b?q"},
      {"?q", "korrin://localhost", "korrin://localhost?q"},
      {"#f", "korrin://localhost/a/b?q", "korrin://localhost/a/b?q#f"},
      {"", "korrin://localhost/a/b#f", "korrin://localhost/a/b"},
      {"../../../c", "korrin://localhost/a/b", "korrin://localhost/c"},
      {".shell/account.html", "korrin://localhost/", "korrin://localhost/.shell/account.html"},
      {"apps/x/index.html?v=3", "korrin://localhost/", "korrin://localhost/apps/x/index.html?v=3"},
      // A backslash separates segments only in special URLs.
      {"x\\y", "korrin://localhost/a/b", "korrin://localhost/a/x\\y"},
      // The same non-special scheme without "/" starts an opaque path, not a relative one.
      {"korrin:x", "korrin://localhost/a/b", "korrin:x"},
      {"korrin:/x", "korrin://localhost/a/b", "korrin:/x"},
      {"https://example.org/", "korrin://localhost/a/b", "https://example.org/"},
  }};
  expect_hrefs(cases);
}

TEST(Url, SplitsSpecialAndNonSpecialUrlsIntoComponents) {
  constexpr std::array<ComponentCase, 14> cases{{
      {"HTTP://EXAMPLE.COM/A?B#C", "http", "example.com", "example.com", -1, "/A", "B", "C", false},
      {"http://example.com", "http", "example.com", "example.com", -1, "/", nullptr, nullptr,
       false},
      {"http://korrin.localhost:8080/", "http", "korrin.localhost", "korrin.localhost", 8080, "/",
       nullptr, nullptr, false},
      {"https://h/?#", "https", "h", "h", -1, "/", "", "", false},
      {"korrin://localhost", "korrin", "localhost", "localhost", -1, "", nullptr, nullptr, false},
      {"korrin://localhost/index.html?v=3", "korrin", "localhost", "localhost", -1, "/index.html",
       "v=3", nullptr, false},
      // Opaque hosts keep their case and are percent-encoded rather than turned into Punycode.
      {"korrin://LocalHost/A", "korrin", "LocalHost", "LocalHost", -1, "/A", nullptr, nullptr,
       false},
      {"korrin://\xC3\xBC/", "korrin", "%C3%BC", "%C3%BC", -1, "/", nullptr, nullptr, false},
      {"korrin://127.1/", "korrin", "127.1", "127.1", -1, "/", nullptr, nullptr, false},
      {"korrin:///x", "korrin", "", "", -1, "/x", nullptr, nullptr, false},
      {"korrin:/x", "korrin", "", nullptr, -1, "/x", nullptr, nullptr, false},
      {"file:///tmp/x", "file", "", "", -1, "/tmp/x", nullptr, nullptr, false},
      {"http://[::1]:8080/", "http", "[::1]", "[::1]", 8080, "/", nullptr, nullptr, false},
      {"ws://h:81/chat?x", "ws", "h", "h", 81, "/chat", "x", nullptr, false},
  }};
  expect_components(cases);
}

TEST(Url, ParsesSchemesAndSlashesLikeABrowser) {
  constexpr std::array<HrefCase, 12> cases{{
      {"http:example.com/", nullptr, "http://example.com/"},
      {"http:/example.com/", nullptr, "http://example.com/"},
      {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
      {"http:///example.com/", nullptr, "http://example.com/"},
      {"https:example.org", "http://a/", "https://example.org/"},
      {"http://h?q", nullptr, "http://h/?q"},
      {"korrin://h?q", nullptr, "korrin://h?q"},
      {"http://example.com:8080?q", nullptr, "http://example.com:8080/?q"},
      {"Korrin+Dev.1-x://h/", nullptr, "korrin+dev.1-x://h/"},
      {"korrin://", nullptr, "korrin://"},
      // Without "/." the path "//not-a-host/" would read back as a host.
      {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
      {"korrin:/a/../..//x", nullptr, "korrin:/.//x"},
  }};
  expect_hrefs(cases);
}

// "%2e" in either case counts as "." during dot-segment removal, while "%2e%2" is not a full dot
// and stays. Empty segments count too: in "/foo/bar//.." the ".." removes the empty segment after
// bar, and a trailing ".." leaves a final "/", giving /foo/bar/.
TEST(Url, RemovesDotSegmentsIncludingPercentEncodedDots) {
  constexpr std::array<HrefCase, 16> cases{{
      {"http://a/b/..", nullptr, "http://a/"},
      {"http://a/b/.", nullptr, "http://a/b/"},
      {"http://a/./b", nullptr, "http://a/b"},
      {"http://a/b/%2e%2E", nullptr, "http://a/"},
      {"http://a/b/c/%2e./d", nullptr, "http://a/b/d"},
      {"http://a/b/c/.%2E/d", nullptr, "http://a/b/d"},
      {"http://a/b/%2e/c", nullptr, "http://a/b/c"},
      {"http://example.com/foo/%2e", nullptr, "http://example.com/foo/"},
      {"http://example.com/foo/%2e%2", nullptr, "http://example.com/foo/%2e%2"},
      {"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", nullptr, "http://example.com/%2e.bar"},
      {"http://example.com////../..", nullptr, "http://example.com//"},
      {"http://example.com/foo/bar//../..", nullptr, "http://example.com/foo/"},
      {"http://example.com/foo/bar//..", nullptr, "http://example.com/foo/bar/"},
      {"http://a/b/....", nullptr, "http://a/b/...."},
      {"http://h/a\\b\\..\\c", nullptr, "http://h/a/c"},
      {"korrin://h/a/./b/../c", nullptr, "korrin://h/a/c"},
  }};
  expect_hrefs(cases);
}

TEST(Url, ParsesAndSerialisesIpv4Forms) {
  constexpr std::array<HrefCase, 16> cases{{
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://127.1", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/"},
      {"http://0Xc0.0250.01/", nullptr, "http://192.168.0.1/"},
      {"http://192.0x00A80001/", nullptr, "http://192.168.0.1/"},
      {"http://192.168.0.1./", nullptr, "http://192.168.0.1/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://1.2.65535/", nullptr, "http://1.2.255.255/"},
      {"http://1.16777215/", nullptr, "http://1.255.255.255/"},
      {"http://256/", nullptr, "http://0.0.1.0/"},
      {"http://0/", nullptr, "http://0.0.0.0/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      // Not ending in a number, so these stay domains.
      {"http://1.2.3.4.foo/", nullptr, "http://1.2.3.4.foo/"},
      {"http://192.168.0.1../", nullptr, "http://192.168.0.1../"},
      {"http://0x7g.1a/", nullptr, "http://0x7g.1a/"},
  }};
  expect_hrefs(cases);
}

// Every part but the last must be at most 255, and the last must fit the bytes left, so 65536
// overflows two bytes and 4294967296 overflows four. Five parts fail. "09" and "08" fail because
// the leading 0 makes them octal, where 8 and 9 are not digits.
TEST(Url, RejectsOutOfRangeAndMalformedIpv4) {
  constexpr std::string_view kError = "invalid URL: bad IPv4 address";
  constexpr std::array<FailureCase, 11> cases{{
      {"http://256.0.0.1/", nullptr, kError},
      {"http://1.2.3.256/", nullptr, kError},
      {"http://4294967296/", nullptr, kError},
      {"http://0xffffffff1/", nullptr, kError},
      {"http://999999999999999999999999/", nullptr, kError},
      {"http://1.2.65536/", nullptr, kError},
      {"http://1.16777216/", nullptr, kError},
      {"http://1.2.3.4.5/", nullptr, kError},
      {"http://09/", nullptr, kError},
      {"http://1.2.3.08/", nullptr, kError},
      // Ends in a number, so it must be an IPv4 address, and "foo" is not a number.
      {"http://foo.1.2.3/", nullptr, kError},
  }};
  expect_failures(cases);
}

TEST(Url, ParsesAndCompressesIpv6) {
  constexpr std::array<HrefCase, 14> cases{{
      {"http://[::1]/", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:0]/", nullptr, "http://[::]/"},
      {"http://[1:0::]/", nullptr, "http://[1::]/"},
      {"http://[1:0::0:2]/", nullptr, "http://[1::2]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[1:0:3:4:5:6:7:8]/", nullptr, "http://[1:0:3:4:5:6:7:8]/"},
      {"http://[0001:02:3:4:5:6:7:0]/", nullptr, "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
      {"http://[0:0:0:0:0:0:13.1.68.3]/", nullptr, "http://[::d01:4403]/"},
      {"http://[::ffff:192.168.0.1]:80/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"korrin://[::1]:80/", nullptr, "korrin://[::1]:80/"},
      {"file://[1::]/x", nullptr, "file://[1::]/x"},
  }};
  expect_hrefs(cases);
}

// Rejected forms include an unclosed bracket, text after "]" other than a port, a lone leading or
// trailing colon, two "::", eight pieces missed or exceeded without "::", and a piece above ffff.
// Also rejected: a dotted tail with a leading zero, a missing or over-255 part, a dotted tail
// where it leaves more than eight pieces, and a name in brackets.
TEST(Url, RejectsMalformedIpv6) {
  constexpr std::string_view kError = "invalid URL: bad IPv6 address";
  constexpr std::array<FailureCase, 14> cases{{
      {"http://[::1", nullptr, kError},
      {"http://[::1]x/", nullptr, kError},
      {"http://[]/", nullptr, kError},
      {"http://[:1]/", nullptr, kError},
      {"http://[::1:]/", nullptr, kError},
      {"http://[1::2::3]/", nullptr, kError},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, kError},
      {"http://[1:2:3:4:5:6:7]/", nullptr, kError},
      {"http://[ffff::10000]/", nullptr, kError},
      {"http://[::127.0.0.01]/", nullptr, kError},
      {"http://[::1.2.3.]/", nullptr, kError},
      {"http://[::1.2.3.256]/", nullptr, kError},
      {"http://[0:1:2:3:4:5:6:7.0.0.0.1]/", nullptr, kError},
      {"http://[www.example.org]/", nullptr, kError},
  }};
  expect_failures(cases);
}

// Domains are lowercased, and non-ASCII labels are converted to their xn-- form. Percent-escapes
// are decoded before that step, so "ex%61mple" becomes example. An xn-- label that is already
// encoded is kept, and a trailing dot survives. The IPv4 check runs after the mapping, so mapped
// digits still yield an address.
TEST(Url, TurnsDomainsToAsciiLowerCaseAndPunycode) {
  constexpr std::array<HrefCase, 10> cases{{
      {"http://EXAMPLE.com/", nullptr, "http://example.com/"},
      {"http://B\xC3\xBC" "cher.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://B\xC3\x9C" "CHER.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://xn--bcher-kva.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://%C3%BC.example/", nullptr, "http://xn--tda.example/"},
      {"https://ex%61mple.org/", nullptr, "https://example.org/"},
      // Full-width letters and the ideographic full stop map to ASCII.
      {"http://\xEF\xBD\x85\xEF\xBD\x98.com/", nullptr, "http://ex.com/"},
      {"http://example\xE3\x80\x82" "com/", nullptr, "http://example.com/"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://\xC3\xBC./", nullptr, "http://xn--tda./"},
  }};
  expect_hrefs(cases);
}

// The first group is refused in every host, the second only in domains, which are checked again
// after percent-decoding. An empty xn-- label fails conversion. The korrin rows show that opaque
// hosts still refuse space and "^".
TEST(Url, RejectsForbiddenHostCodePoints) {
  constexpr std::string_view kError = "invalid URL: bad host";
  constexpr std::array<FailureCase, 16> cases{{
      {"https://exa mple.org", nullptr, kError},
      {"http://a<b/", nullptr, kError},
      {"http://a>b/", nullptr, kError},
      {"http://a^b/", nullptr, kError},
      {"http://a|b/", nullptr, kError},
      {"http://a[b/", nullptr, kError},
      // Forbidden in domains only: "%", controls and DEL, also once percent-decoded.
      {"http://a%b/", nullptr, kError},
      {"http://ex%25ample/", nullptr, kError},
      {"http://exa%20mple/", nullptr, kError},
      {"http://a%00b/", nullptr, kError},
      {"http://a\x7f" "b/", nullptr, kError},
      {"http://%ff/", nullptr, kError},
      {"http://\xC2\xAD/", nullptr, kError},  // a soft hyphen maps to nothing
      {"http://xn--/", nullptr, kError},
      {"korrin://a b/", nullptr, kError},
      {"korrin://a^b/", nullptr, kError},
  }};
  expect_failures(cases);
}

// For non-special schemes, "%" and existing escapes stay as written, while DEL is percent-encoded
// instead of causing a failure, unlike in http hosts.
TEST(Url, KeepsPercentAndControlsInOpaqueHosts) {
  constexpr std::array<HrefCase, 3> cases{{
      {"korrin://a%b/", nullptr, "korrin://a%b/"},
      {"korrin://a\x7f" "b/", nullptr, "korrin://a%7Fb/"},
      {"korrin://a%20b/", nullptr, "korrin://a%20b/"},
  }};
  expect_hrefs(cases);
}

// Ports compare by value, so "0080" is the default 80 and is dropped. Defaults are per scheme: ws
// uses 80, so ws with 443 keeps it, while wss drops it. Non-special schemes keep every port.
TEST(Url, DropsDefaultPortsAndKeepsOthers) {
  constexpr std::array<ComponentCase, 9> cases{{
      {"http://a:80/", "http", "a", "a", -1, "/", nullptr, nullptr, false},
      {"http://a:0080/", "http", "a", "a", -1, "/", nullptr, nullptr, false},
      {"https://a:443/x", "https", "a", "a", -1, "/x", nullptr, nullptr, false},
      {"https://a:80/", "https", "a", "a", 80, "/", nullptr, nullptr, false},
      {"ws://a:443/", "ws", "a", "a", 443, "/", nullptr, nullptr, false},
      {"wss://a:443/", "wss", "a", "a", -1, "/", nullptr, nullptr, false},
      {"ftp://a:21/", "ftp", "a", "a", -1, "/", nullptr, nullptr, false},
      {"korrin://localhost:80/", "korrin", "localhost", "localhost", 80, "/", nullptr, nullptr,
       false},
      {"http://a:65535", "http", "a", "a", 65535, "/", nullptr, nullptr, false},
  }};
  expect_components(cases);

  // ":" with nothing after it means no port; 0 is kept because it is no scheme's default; the
  // default is also dropped after an IPv6 literal.
  constexpr std::array<HrefCase, 3> hrefs{{
      {"http://a:/", nullptr, "http://a/"},
      {"http://a:0/", nullptr, "http://a:0/"},
      {"http://[::1]:80", nullptr, "http://[::1]/"},
  }};
  expect_hrefs(hrefs);
}

// A port must be only ASCII digits and at most 65535. A sign, a letter, an inner space or a
// trailing letter fails, for non-special schemes as well.
TEST(Url, RejectsBadPorts) {
  constexpr std::string_view kError = "invalid URL: bad port";
  constexpr std::array<FailureCase, 6> cases{{
      {"http://a:65536/", nullptr, kError},
      {"http://a:99999999999999999999/", nullptr, kError},
      {"http://a:-1/", nullptr, kError},
      {"http://a:b/", nullptr, kError},
      {"http://a:8 0/", nullptr, kError},
      {"korrin://a:80x/", nullptr, kError},
  }};
  expect_failures(cases);
}

// An empty password drops its ":", and when both parts are empty the "@" goes too.
TEST(Url, SplitsAndEncodesCredentials) {
  const auto url = Url::parse("http://user:pass@h:99/p");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pass");
  EXPECT_EQ(url->host(), "h");
  EXPECT_EQ(url->port(), 99);
  EXPECT_TRUE(url->has_credentials());

  // The first ":" splits user from password, so later colons are encoded along with "@" and "^".
  // Spaces and non-ASCII bytes are percent-encoded.
  constexpr std::array<HrefCase, 9> cases{{
      {"http://user@h/", nullptr, "http://user@h/"},
      {"http://:pass@h/", nullptr, "http://:pass@h/"},
      {"http://user:@h/", nullptr, "http://user@h/"},
      {"http://@h/", nullptr, "http://h/"},
      {"http://:@h/", nullptr, "http://h/"},
      {"http://a b:c d@h/", nullptr, "http://a%20b:c%20d@h/"},
      // Every "@" but the last belongs to the credentials.
      {"http://a@b@c/", nullptr, "http://a%40b@c/"},
      {"http://us@er:pa@ss@h/", nullptr, "http://us%40er:pa%40ss@h/"},
      {"http://\xC3\xBC:^:;@h/", nullptr, "http://%C3%BC:%5E%3A%3B@h/"},
  }};
  expect_hrefs(cases);
}

// Credentials followed by an empty host get their own error, even for the non-special scheme.
TEST(Url, RejectsCredentialsWithoutHost) {
  constexpr std::array<FailureCase, 3> cases{{
      {"http://user@/", nullptr, "invalid URL: credentials without a host"},
      {"http://user:pass@", nullptr, "invalid URL: credentials without a host"},
      {"korrin://user@/", nullptr, "invalid URL: credentials without a host"},
  }};
  expect_failures(cases);
}

// A "|" after a drive letter becomes ":", and a drive letter in the host position moves into the
// path, leaving an empty host. The host "localhost", in any case, becomes empty. ".." never
// removes the drive letter. An absolute path against a drive-letter base keeps the base's drive,
// while a drive letter in the reference replaces it.
TEST(Url, HandlesFileUrlsAndDriveLetters) {
  constexpr std::array<HrefCase, 24> cases{{
      {"file:///C:/x", nullptr, "file:///C:/x"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file:C|/x", nullptr, "file:///C:/x"},
      {"file://C|/x", nullptr, "file:///C:/x"},
      {"file://C:/x", nullptr, "file:///C:/x"},
      {"file:///C|", nullptr, "file:///C:"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file:///C:/a/../../..", nullptr, "file:///C:/"},
      {"file:///C:/a/%2e%2E/b", nullptr, "file:///C:/b"},
      {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"file://server/share/x", nullptr, "file://server/share/x"},
      {"file:\\\\server\\share", nullptr, "file://server/share"},
      {"file:/tmp", nullptr, "file:///tmp"},
      {"file:tmp", nullptr, "file:///tmp"},
      {"file:", nullptr, "file:///"},
      {"file:///tmp/a/../b", nullptr, "file:///tmp/b"},
      // Relative references against a file base never climb above the drive letter.
      {"../x", "file:///C:/a/b", "file:///C:/x"},
      {"../../../x", "file:///C:/a", "file:///C:/x"},
      {"/x", "file:///C:/a/b", "file:///C:/x"},
      {"D|/x", "file:///C:/a/b", "file:///D:/x"},
      {"//host/x", "file:///C:/a", "file://host/x"},
      {"?q", "file:///a/b", "file:///a/b?q"},
      {"x", "file://server/a/b", "file://server/a/x"},
  }};
  expect_hrefs(cases);
}

// File hosts take no port, so "localhost:80" fails as a bad host, not as a bad port.
TEST(Url, RejectsPortsAndBadHostsInFileUrls) {
  constexpr std::array<FailureCase, 2> cases{{
      {"file://localhost:80/x", nullptr, "invalid URL: bad host"},
      {"file://a b/x", nullptr, "invalid URL: bad host"},
  }};
  expect_failures(cases);
}

// After the scheme, an opaque path keeps everything up to "?" or "#", with no dot removal or
// segment splitting; a blob's inner URL is simply its path.
TEST(Url, KeepsOpaquePathsOfMailtoDataJavascriptAndAbout) {
  constexpr std::array<ComponentCase, 7> cases{{
      {"mailto:someone@example.org", "mailto", "", nullptr, -1, "someone@example.org", nullptr,
       nullptr, true},
      {"mailto:a?subject=hi%20there#x", "mailto", "", nullptr, -1, "a", "subject=hi%20there", "x",
       true},
      {"data:text/html,hi", "data", "", nullptr, -1, "text/html,hi", nullptr, nullptr, true},
      {"data:text/html,<p>hi</p>", "data", "", nullptr, -1, "text/html,<p>hi</p>", nullptr, nullptr,
       true},
      {"javascript:alert(1)", "javascript", "", nullptr, -1, "alert(1)", nullptr, nullptr, true},
      {"about:blank", "about", "", nullptr, -1, "blank", nullptr, nullptr, true},
      {"blob:korrin://localhost/uuid", "blob", "", nullptr, -1, "korrin://localhost/uuid", nullptr,
       nullptr, true},
  }};
  expect_components(cases);

  // Plain spaces stay in an opaque path; controls and non-ASCII bytes are encoded. A fragment-only
  // reference replaces the base's fragment even against an opaque path.
  constexpr std::array<HrefCase, 6> hrefs{{
      {"data:,a b", nullptr, "data:,a b"},
      // A space right before the query keeps its meaning only when encoded.
      {"data:,a b ?q", nullptr, "data:,a b%20?q"},
      {"sc:a\x7f" "b", nullptr, "sc:a%7Fb"},
      {"sc:\xC3\xBC", nullptr, "sc:%C3%BC"},
      {"#frag", "mailto:a", "mailto:a#frag"},
      {"#frag", "data:,x#old", "data:,x#frag"},
  }};
  expect_hrefs(hrefs);
}

// Against an opaque-path base, anything but a fragment fails, including the empty reference, which
// against kRfcBase returned the base unchanged.
TEST(Url, RejectsRelativeReferencesAgainstOpaquePaths) {
  constexpr std::string_view kError = "invalid URL: relative reference against an opaque path";
  constexpr std::array<FailureCase, 3> cases{{
      {"x", "mailto:a", kError},
      {"?q", "about:blank", kError},
      {"", "data:,x", kError},
  }};
  expect_failures(cases);
}

// For http and https the origin is scheme, host and non-default port. A blob takes its inner URL's
// origin, but only when that inner URL is http or https. Every other scheme serialises as "null".
TEST(Url, GivesTheOriginOfBlobUrlsFromTheirInnerUrl) {
  struct OriginCase {
    std::string_view input;
    std::string_view origin;
  };
  constexpr std::array<OriginCase, 7> cases{{
      {"https://example.org:443/x", "https://example.org"},
      {"http://korrin.localhost:8080/", "http://korrin.localhost:8080"},
      {"blob:https://example.org:8443/uuid", "https://example.org:8443"},
      {"blob:korrin://localhost/uuid", "null"},
      {"korrin://localhost/", "null"},
      {"file:///tmp/x", "null"},
      {"data:text/html,hi", "null"},
  }};
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->origin(), c.origin);
  }
}

// Leading and trailing spaces and C0 controls are trimmed, and tab, CR and LF are removed
// everywhere, even inside the scheme and host. Other controls or spaces inside the URL are
// percent-encoded instead.
TEST(Url, StripsOuterWhitespaceAndRemovesTabsAndNewlines) {
  constexpr std::array<HrefCase, 7> cases{{
      {"  http://a/ b  ", nullptr, "http://a/%20b"},
      {"\t\nhttp://a/\r\n", nullptr, "http://a/"},
      {"ht\ttp://ex\nample.com/pa\rth", nullptr, "http://example.com/path"},
      {"\x01http://a/\x1f", nullptr, "http://a/"},
      {"http://a/\x01" "b", nullptr, "http://a/%01b"},
      {"http://a/?q\tx#f\ny", nullptr, "http://a/?qx#fy"},
      {" \t g \n", kRfcBase, "http://a/b/c/g"},
  }};
  expect_hrefs(cases);
}

// The path set encodes space, quote, angle brackets, backtick, braces and "^" but not "|". Invalid
// escapes such as "%zz" are kept as they are. The fragment set encodes backtick but leaves "'" and
// a second "#". A "?" inside the fragment stays literal.
TEST(Url, PercentEncodesPathQueryAndFragmentWithTheirOwnSets) {
  constexpr std::array<HrefCase, 9> cases{{
      {"http://h/a b\"<>`{}^|", nullptr, "http://h/a%20b%22%3C%3E%60%7B%7D%5E|"},
      {"http://h/\xC3\xBC", nullptr, "http://h/%C3%BC"},
      {"http://h/%zz%41", nullptr, "http://h/%zz%41"},
      {"http://h/\xFF", nullptr, "http://h/%EF%BF%BD"},  // not UTF-8: U+FFFD
      // The special-query set adds "'"; "`" is left in queries.
      {"http://h/?a b\"'<>`", nullptr, "http://h/?a%20b%22%27%3C%3E`"},
      {"korrin://h/?a b'", nullptr, "korrin://h/?a%20b'"},
      {"http://h/?\xC3\xBC", nullptr, "http://h/?%C3%BC"},
      {"http://h/#a b\"<>`'#", nullptr, "http://h/#a%20b%22%3C%3E%60'#"},
      {"http://h/p?q#f?g", nullptr, "http://h/p?q#f?g"},
  }};
  expect_hrefs(cases);
}

TEST(Url, FailsWithoutSchemeHostOrValidHost) {
  constexpr std::array<FailureCase, 10> cases{{
      {"", nullptr, "invalid URL: missing scheme"},
      {"relative/path", nullptr, "invalid URL: missing scheme"},
      {"//host/x", nullptr, "invalid URL: missing scheme"},
      {"1http://a/", nullptr, "invalid URL: missing scheme"},
      // U+00A0 is not stripped, so the input does not start with a scheme.
      {"\xC2\xA0http://a/", nullptr, "invalid URL: missing scheme"},
      {"http://", nullptr, "invalid URL: missing host"},
      {"http:///", nullptr, "invalid URL: missing host"},
      {"http://:80/", nullptr, "invalid URL: missing host"},
      {"korrin://:80/", nullptr, "invalid URL: missing host"},
      {"https://exa mple.org", nullptr, "invalid URL: bad host"},
  }};
  expect_failures(cases);
}

// a and b differ only in the case of scheme and host and in the default port, so they compare
// equal once normalised. path_segments lists segments without the leading empty one.
TEST(Url, ComparesByHrefAndDropsTheFragmentOnRequest) {
  const auto a = Url::parse("HTTP://Example.COM:80/a#x");
  const auto b = Url::parse("http://example.com/a#x");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->href_without_fragment(), "http://example.com/a");
  EXPECT_TRUE(a->is_special());
  EXPECT_FALSE(Url::parse("korrin://localhost/")->is_special());
  EXPECT_EQ(a->path_segments(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace korrin_desktop::platform
