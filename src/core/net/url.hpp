#pragma once
// A URL parsed by the WHATWG URL Standard's basic URL parser, and resolved against a base URL
// the same way a browser resolves a link. Validation errors are not reported: a parse either
// gives a URL or fails with a short reason.
//
//   auto base = Url::parse("korrin://localhost/").value();
//   auto page = Url::parse("apps/notes/index.html?v=3", base);
//   if (page) use(page->href());  // "korrin://localhost/apps/notes/index.html?v=3"
//
//   Url::parse("http://korrin.localhost:8080/")->host();  // "korrin.localhost"
//   Url::parse("blob:korrin://localhost/uuid")->path();   // "korrin://localhost/uuid"
//
// Hosts of special schemes (http, https, ws, wss, ftp, file) are domains, IPv4 or IPv6
// addresses and are lower-cased; hosts of every other scheme (korrin, ...) are opaque hosts,
// kept as written apart from percent-encoding. Non-ASCII domains go through GLib's
// g_hostname_to_ascii, which is close to the standard's UTS 46 processing but not its exact
// tables: a rare domain may map differently from a browser (or be accepted where it refuses).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin_desktop::platform {

class Url {
 public:
  // Parses an absolute URL.
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view input);
  // Parses `input` as a URL or relative reference against `base`.
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view input,
                                                             const Url& base);

  // The serialised URL.
  const std::string& href() const { return href_; }
  // The scheme without ":", lower-cased: "https", "korrin", "blob".
  std::string_view scheme() const { return scheme_; }
  // Already percent-encoded; empty when the URL carries none.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The serialised host (IPv6 in brackets), or "" when the URL has no host or an empty one.
  std::string host() const { return host_.value_or(std::string()); }
  // The serialised host, or nothing when the URL has no host at all ("mailto:x", "/p" in a
  // non-special scheme). "file:///p" and "korrin:///p" have an empty host.
  std::optional<std::string> hostname() const { return host_; }
  // The port, or nothing when none is given or it is the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/a/b", "" (e.g. "korrin://localhost"), or the opaque path.
  std::string path() const;
  // The path's segments, percent-encoded; empty for an opaque path.
  const std::vector<std::string>& path_segments() const { return path_; }
  // The query without "?", or nothing when the URL has no "?".
  std::optional<std::string> query() const { return query_; }
  // The fragment without "#", or nothing when the URL has no "#".
  std::optional<std::string> fragment() const { return fragment_; }

  // True for URLs such as "mailto:x", "data:,hi", "blob:..." whose path is one opaque text.
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  bool is_special() const { return is_special_scheme(scheme_); }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // The serialised origin: "https://example.org:8443" for http(s), ws(s) and ftp, the origin of
  // the inner URL for a blob: URL of http(s), and "null" (an opaque origin) otherwise.
  std::string origin() const;
  // The href with the fragment (and its "#") removed.
  std::string href_without_fragment() const;

  static bool is_special_scheme(std::string_view scheme);
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  Url() = default;
  [[nodiscard]] static std::expected<Url, std::string> run_parser(std::string_view input,
                                                                  const Url* base);
  void shorten_path();
  std::string serialise(bool with_fragment) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

}  // namespace korrin_desktop::platform
