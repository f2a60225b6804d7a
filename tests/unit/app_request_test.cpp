/*
 * Tests answer_app_request, which answers a request for the app scheme from a Site's web root. It
 * serves the file the path names with its type, or the sign-in page it is given, or a 404 or 500,
 * each led by the site's own headers. The fixture builds a temporary root, and body reads an
 * answer the way WebKit would, from its open file when it has one. The free tests cover
 * request_path_of, which cuts the path out of a URI, and site_headers, which keeps only the pairs
 * an answer could carry.
 */
#include "protocol/app_request.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "protocol/site.hpp"

namespace korrin_desktop::protocol {
namespace {

namespace fs = std::filesystem;
using platform::HeaderList;
using platform::SchemeAnswer;
using platform::SchemeRequest;

constexpr std::string_view sign_in_html = "<!doctype html><title>Sign in</title>";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What WebKit would read of the answer: its file from the start to its end, or its own body.
std::vector<std::uint8_t> body(const SchemeAnswer& answer) {
  // An answer either carries an open file or holds its bytes in body. The file is read with pread
  // from offset 0 until pread returns 0 or fails, so a read error just ends the bytes collected.
  if (!answer.file) return answer.body;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[8192];
  for (off_t at = 0;;) {
    const auto got = ::pread(answer.file->fd.get(), chunk, sizeof chunk, at);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    at += got;
  }
  return bytes;
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read_with_iostream(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The site headers X-B and X-A are given out of order, so every test also checks that the
// answer carries them in the site's byte order and ahead of its own headers.
class AppRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "app_request_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    write_file(root_ / "index.html", "<p>home</p>");
    write_file(root_ / "a" / "b.js", "export const b = 1;");
    write_file(root_ / "empty.txt", "");
    write_file(root_ / ".shell" / "account.html", "on disk");
    site_.root = root_;
    site_.headers = site_headers({{"X-B", "2"}, {"X-A", "1"}});
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Sends a request with no headers and no body, passing the fixed sign-in page that the answer
  // must use for the sign-in path.
  SchemeAnswer get(const std::string& uri, const std::string& method = "GET") const {
    return answer_app_request(site_, SchemeRequest{.method = method, .uri = uri, .headers = {}, .body = {}},
                              sign_in_html);
  }

  // Headers of a served file: the site's pairs first, then the type, nosniff and no-cache, in that
  // order. The lists are compared as wholes, so both order and duplicates count.
  static HeaderList file_headers(const std::string& type) {
    return {{"X-A", "1"},
            {"X-B", "2"},
            {"Content-Type", type},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-cache"}};
  }

  fs::path root_;
  Site site_;
};

TEST_F(AppRequestTest, ServesAFileAfterTheSiteHeaders) {
  const auto answer = get("korrin://localhost/a/b.js");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers, file_headers("text/javascript; charset=utf-8"));
  EXPECT_EQ(body(answer), bytes_of("export const b = 1;"));
}

TEST_F(AppRequestTest, ServesTheIndexForTheBareOrigin) {
  // A URI with no path, or with only a query, resolves to / and so to index.html.
  for (const char* uri : {"korrin://localhost", "korrin://localhost/", "korrin://localhost?x=1"}) {
    const auto answer = get(uri);
    EXPECT_EQ(answer.status, 200u) << uri;
    EXPECT_EQ(answer.headers, file_headers("text/html; charset=utf-8")) << uri;
    EXPECT_EQ(body(answer), bytes_of("<p>home</p>")) << uri;
  }
}

TEST_F(AppRequestTest, IgnoresQueryFragmentAndHost) {
  // Host, user and port are not checked at all, and a slash inside the query never reaches the
  // path.
  for (const char* uri : {"korrin://localhost/a/b.js?v=3", "korrin://localhost/a/b.js#top",
                          "korrin://localhost/a/b.js?v=3#top", "korrin://other.example/a/b.js",
                          "korrin://user@localhost:8080/a/b.js?x=/y"}) {
    const auto answer = get(uri);
    EXPECT_EQ(answer.status, 200u) << uri;
    EXPECT_EQ(body(answer), bytes_of("export const b = 1;")) << uri;
  }
}

TEST_F(AppRequestTest, HeadKeepsTheHeadersAndDropsTheBody) {
  // HEAD gets no body but the same headers, including the content type of the file it did not
  // send.
  const auto answer = get("korrin://localhost/a/b.js", "HEAD");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers, file_headers("text/javascript; charset=utf-8"));
  EXPECT_TRUE(body(answer).empty());
}

// Range and conditional headers are ignored, so a POST still gets the full file with a 200.
TEST_F(AppRequestTest, AnswersOtherMethodsLikeGetIgnoringTheirHeadersAndBody) {
  const SchemeRequest request{.method = "POST",
                              .uri = "korrin://localhost/a/b.js",
                              .headers = {{"Range", "bytes=0-3"}, {"If-None-Match", "*"}},
                              .body = bytes_of("ignored")};
  const auto answer = answer_app_request(site_, request, sign_in_html);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers, file_headers("text/javascript; charset=utf-8"));
  EXPECT_EQ(body(answer), bytes_of("export const b = 1;"));
}

TEST_F(AppRequestTest, ServesAnEmptyFileAsAnEmptyBody) {
  const auto answer = get("korrin://localhost/empty.txt");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers, file_headers("text/plain; charset=utf-8"));
  EXPECT_TRUE(body(answer).empty());
}

TEST_F(AppRequestTest, ServesALargeFileByteForByte) {
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The bytes cycle through 0 to 250, including zero bytes, and neighbours always differ by 131
  // mod 251. An answer cut at a NUL or shifted by an offset fails the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
  write_file(root_ / "large.wasm", large);
  const auto answer = get("korrin://localhost/large.wasm");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers, file_headers("application/wasm"));
  EXPECT_TRUE(body(answer) == bytes_of(large));
  // WebKit reads it from the open file as it sends it on; the answer holds none of its bytes.
  ASSERT_TRUE(answer.file.has_value());
  EXPECT_EQ(answer.file->size, large.size());
  EXPECT_TRUE(answer.body.empty());
}

// Files of /proc report a size of 0 but have contents; reading only the reported size would
// serve them empty.
TEST_F(AppRequestTest, ReadsPastTheReportedSize) {
  // iostreams read to end of file instead of trusting the reported size. The test is skipped where
  // /proc/version is missing or reports a size other than 0.
  const std::string expected = read_with_iostream("/proc/version");
  std::error_code ec;
  if (expected.empty() || fs::file_size("/proc/version", ec) != 0) GTEST_SKIP() << "no /proc here";
  fs::create_symlink("/proc/version", root_ / "version.txt");
  const auto answer = get("korrin://localhost/version.txt");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(body(answer), bytes_of(expected));
}

TEST_F(AppRequestTest, AnswersNotFoundForEveryMethod) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    for (const char* uri : {"korrin://localhost/missing.js", "korrin://localhost/../index.html",
                            "korrin://localhost/a%zz"}) {
      const auto answer = get(uri, method);
      EXPECT_EQ(answer.status, 404u) << method << ' ' << uri;
      // The 404 carries only a content type after the site headers, with no nosniff or no-cache.
      EXPECT_EQ(answer.headers, (HeaderList{{"X-A", "1"}, {"X-B", "2"}, {"Content-Type", "text/plain; charset=utf-8"}}))
          << method << ' ' << uri;
      EXPECT_EQ(body(answer), bytes_of("Not found")) << method << ' ' << uri;
    }
  }
}

// A regular file whose read fails is hard to make as root, who may read anything; the memory
// file of the reading process is one: it is regular, opens, and fails with EIO at offset 0,
// where nothing is mapped.
TEST_F(AppRequestTest, AnswersServerErrorWhenTheFileCannotBeRead) {
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  char byte = 0;
  // The test runs only where reading a byte at offset 0 really fails.
  const bool read_fails = fd >= 0 && ::read(fd, &byte, 1) < 0;
  if (fd >= 0) ::close(fd);
  if (!read_fails) GTEST_SKIP() << "/proc/self/mem is not an unreadable regular file here";

  fs::create_symlink("/proc/self/mem", root_ / "broken.js");
  for (const char* method : {"GET", "HEAD"}) {
    const auto answer = get("korrin://localhost/broken.js", method);
    EXPECT_EQ(answer.status, 500u) << method;
    // A read failure gives a 500 with only the site headers: no content type and an empty body,
    // for GET and HEAD alike.
    EXPECT_EQ(answer.headers, (HeaderList{{"X-A", "1"}, {"X-B", "2"}})) << method;
    EXPECT_TRUE(body(answer).empty()) << method;
  }
}

TEST_F(AppRequestTest, ServesTheSignInPageForEveryMethod) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    for (const char* uri : {"korrin://localhost/.shell/account.html",
                            "korrin://localhost/.shell/account.html?next=%2F#x"}) {
      const auto answer = get(uri, method);
      EXPECT_EQ(answer.status, 200u) << method << ' ' << uri;
      // The sign-in page comes from the string passed in, not from the file on disk at that path,
      // for every method and with any query or fragment.
      EXPECT_EQ(answer.headers, (HeaderList{{"X-A", "1"}, {"X-B", "2"}, {"Content-Type", "text/html; charset=utf-8"}}))
          << method << ' ' << uri;
      EXPECT_EQ(body(answer), bytes_of(sign_in_html)) << method << ' ' << uri;
    }
  }
}

// The sign-in path is compared before decoding, so any other spelling is an ordinary file path.
TEST_F(AppRequestTest, ResolvesEncodedSpellingsOfTheSignInPathAsFiles) {
  for (const char* uri : {"korrin://localhost/.shell/account%2Ehtml", "korrin://localhost//.shell/account.html",
                          "korrin://localhost/%2Eshell/account.html"}) {
    const auto answer = get(uri);
    EXPECT_EQ(answer.status, 200u) << uri;
    EXPECT_EQ(answer.headers, file_headers("text/html; charset=utf-8")) << uri;
    EXPECT_EQ(body(answer), bytes_of("on disk")) << uri;
  }
}

TEST_F(AppRequestTest, SendsSitePairsEvenWhenTheAnswerHasAHeaderOfTheSameName) {
  site_.headers = site_headers({{"Cache-Control", "max-age=60"}, {"Content-Type", "text/x-site"}});
  const auto answer = get("korrin://localhost/a/b.js");
  // Site pairs are not deduplicated against the answer's own headers. Both Content-Type values and
  // both Cache-Control values are sent, the site's first.
  EXPECT_EQ(answer.headers, (HeaderList{{"Cache-Control", "max-age=60"},
                                        {"Content-Type", "text/x-site"},
                                        {"Content-Type", "text/javascript; charset=utf-8"},
                                        {"X-Content-Type-Options", "nosniff"},
                                        {"Cache-Control", "no-cache"}}));
}

struct PathOfCase {
  const char* uri;
  const char* path;
};

TEST(RequestPathOf, TakesThePathBetweenAuthorityAndQuery) {
  // The path ends at whichever of ? or # comes first, and is / when empty. Escapes stay undecoded,
  // and a missing host or a doubled slash is kept as given.
  const PathOfCase cases[] = {
      {"korrin://localhost/a/b.js?v=3", "/a/b.js"},
      {"korrin://localhost", "/"},
      {"korrin://localhost/", "/"},
      {"korrin://localhost?v=3", "/"},
      {"korrin://localhost#top", "/"},
      {"korrin://localhost/a?b#c", "/a"},
      {"korrin://localhost/a#b?c", "/a"},
      {"korrin://localhost/a%2Fb%3F", "/a%2Fb%3F"},
      {"korrin://user:pw@host:8080/x", "/x"},
      {"korrin:///x", "/x"},
      {"korrin://localhost//a", "//a"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path_of(c.uri), c.path) << c.uri;
}

struct SiteHeadersCase {
  std::map<std::string, std::string> headers;
  HeaderList expected;
};

TEST(SiteHeaders, KeepsValidPairsInNameOrder) {
  // Names may use every token character in the third case. Values may be empty and may hold tabs
  // or bytes above 0x7F.
  const SiteHeadersCase cases[] = {
      {{}, {}},
      {{{"X-B", "2"}, {"X-A", "1"}, {"Content-Security-Policy", "default-src 'self'"}},
       {{"Content-Security-Policy", "default-src 'self'"}, {"X-A", "1"}, {"X-B", "2"}}},
      {{{"!#$%&'*+-.^_`|~09azAZ", "v"}}, {{"!#$%&'*+-.^_`|~09azAZ", "v"}}},
      {{{"X-Empty", ""}, {"X-Tab", "a\tb"}, {"X-Latin", "caf\xC3\xA9"}, {"X-Byte", "\xFF"}},
       {{"X-Byte", "\xFF"}, {"X-Empty", ""}, {"X-Latin", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(site_headers(c.headers), c.expected);
}

TEST(SiteHeaders, DropsPairsNoAnswerCouldCarry) {
  // Each pair is judged on its own. A name with a space, a separator or a non-ASCII byte is
  // dropped, as is a value with CR, LF, NUL, another control character or DEL, leaving only the
  // valid pair.
  const std::map<std::string, std::string> headers{
      {"", "empty name"},
      {"X Space", "1"},
      {"X:Colon", "1"},
      {"(X)", "1"},
      {"X\"Quote", "1"},
      {"X/Slash", "1"},
      {"X\xC3\xA9", "1"},
      {"X-Newline", "a\nb"},
      {"X-Return", "a\rb"},
      {"X-Nul", std::string("a\0b", 3)},
      {"X-Control", "a\x01"},
      {"X-Del", "a\x7F"},
      {"X-Kept", "yes"},
  };
  EXPECT_EQ(site_headers(headers), (HeaderList{{"X-Kept", "yes"}}));
}

}  // namespace
}  // namespace korrin_desktop::protocol
