/*
 * Parses URL strings into their components and serialises them back, following the WHATWG URL
 * Standard's parser, host parser and serialisers. run_parser first cleans the input, then moves a
 * pointer one byte per step through a State machine that fills scheme_, credentials, host_, port_,
 * path_ or opaque_path_, query_ and fragment_. Hosts go through parse_host, which picks IPv6,
 * opaque, IPv4 or IDNA domain handling. Output bytes pass through append_encoded with the encode
 * set for that component. The finished URL caches its serialisation in href_, and path(),
 * serialise() and origin() rebuild text only from the stored fields.
 */
#include "net/url.hpp"

#include <glib.h>

#include <array>
#include <cstddef>
#include <utility>

#include "base/ascii.hpp"
#include "base/failure.hpp"
#include "base/percent_decoding.hpp"
#include "base/utf8.hpp"

// The state machine, the host parsers and the serialisers below follow the WHATWG URL Standard
// (https://url.spec.whatwg.org/) step by step, with the state override left out because the
// shell never sets a single component. The input is handled as UTF-8 bytes: every character
// that steers the algorithm is ASCII, and percent-encoding a code point byte by byte gives the
// same text as encoding its UTF-8 form at once.

namespace korrin_desktop::platform {
namespace {

// Sentinel for a position past the end of the input; bytes are read as unsigned char (0 to 255),
// so -1 never equals a real byte.
constexpr int kEof = -1;

// Each rejection path passes one of these texts to failure(), so a caller can tell which step
// refused the input.
constexpr std::string_view kMissingScheme = "invalid URL: missing scheme";
constexpr std::string_view kOpaqueBase = "invalid URL: relative reference against an opaque path";
constexpr std::string_view kMissingHost = "invalid URL: missing host";
constexpr std::string_view kBadHost = "invalid URL: bad host";
constexpr std::string_view kBadIpv4 = "invalid URL: bad IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid URL: bad IPv6 address";
constexpr std::string_view kBadPort = "invalid URL: bad port";
constexpr std::string_view kCredentialsWithoutHost = "invalid URL: credentials without a host";

// ---- Percent-encoding -------------------------------------------------------------------

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Bytes outside 0x20..0x7E are always encoded, so each byte of a multi-byte UTF-8 character
// becomes its own escape, for example "é" (C3 A9) becomes "%C3%A9". The sets grow from query to
// path to userinfo. The fragment set stands on its own and leaves '#' unencoded.
bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;  // the C0 control percent-encode set, in every set
  // The query set's additions; the path set reuses it, and the userinfo set builds on the path
  // set.
  const auto query = [b] { return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; };
  const auto path = [&] {
    return query() || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  };
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::kQuery:
      return query();
    case EncodeSet::kSpecialQuery:
      return query() || b == '\'';
    case EncodeSet::kPath:
      return path();
    case EncodeSet::kUserinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return path() || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  // Reached only for a value outside the enum; the byte is then encoded.
  return true;
}

// Writes the byte as-is or as '%' plus two hex digits, high nibble first. For example, a space in
// kPath gives 0x20 >> 4 = 2 and 0x20 & 0xF = 0, so the output is "%20".
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (!in_encode_set(b, set)) {
    out.push_back(static_cast<char>(b));
    return;
  }
  out.push_back('%');
  out.push_back(kUpperHexDigits[b >> 4]);
  out.push_back(kUpperHexDigits[b & 0xF]);
}

// Applies the byte rule to every byte of s, with no notion of characters.
void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

// ---- UTF-8 --------------------------------------------------------------------------------

// The standard's input is a string of scalar values; a std::string_view may hold any bytes, so
// ill-formed sequences become U+FFFD first. Each byte of an ill-formed sequence becomes its own
// U+FFFD here, where a decoder would replace the maximal ill-formed prefix by one.
std::string to_scalar_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // A negative length means the front bytes do not form a valid sequence. One byte is replaced
    // and dropped, so the loop always moves forward and ends.
    const int len = utf8_sequence_length(s);
    if (len < 0) {
      out += kReplacementCharacter;
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(len)));
      s.remove_prefix(static_cast<std::size_t>(len));
    }
  }
  return out;
}

// Returns true for an empty string.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ---- Hosts --------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  // The forbidden host code points. Opaque hosts are checked against this list only.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse C0 controls, '%' and DEL, on top of the host list.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part: "" gives [""], and "a.b." gives ["a", "b", ""]. The views
// point into s, so s must outlive the vector.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values saturate just above 2^32, which every caller rejects anyway,
// so that a long run of digits cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty label is not a number; this is how "1..2" fails.
  if (input.empty()) return std::nullopt;
  // A "0x" or "0X" prefix selects hex, any other leading '0' selects octal, and everything else is
  // decimal. "010" is 8 and "0x10" is 16. A lone "0x" leaves nothing to read and yields 0.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // One more than the largest 32-bit value; saturating here keeps later comparisons exact without
  // overflow.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    // Only digits valid in the chosen radix are accepted, so "09" (octal) and "1a" (decimal) both
    // fail.
    if (radix == 16 && is_ascii_hex(c)) digit = ascii_hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kCap) value = kCap;
  }
  return value;
}

// Decides whether a domain must be read as IPv4. One trailing empty label is ignored, then the
// last label is tested. "1.2.3.4." gives "4", which is true; "example.com" gives "com", which
// fails both tests and is false; "" gives false.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // back() is safe because split_on_dots never returns an empty vector.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // Catches hex or octal last labels such as "0x1f", which are not all decimal digits.
  return parse_ipv4_number(last).has_value();
}

// Joins one to four numbers into 32 bits. Every number but the last must fit a byte, and the last
// fills the remaining low bytes. For "192.168.1": 1 < 2^16, and 192 << 24 plus 168 << 16 plus 1
// gives 192.168.0.1. "0x7f.1" gives 127.0.0.1.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // A single trailing dot is allowed, as in "127.0.0.1.".
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return failure(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure(kBadIpv4);
  }
  // numbers has one to four entries here, so the limit ranges from 2^8 (four numbers) to 2^32 (one
  // number) and the shift stays within 64 bits.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  // A saturated value is at least 2^32 + 1, so it always fails this test.
  if (numbers.back() >= limit) return failure(kBadIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Parses the text between the brackets into eight 16-bit pieces. compress remembers the piece
// index where "::" appeared. Pieces read after it are moved to the end once the input is consumed.
std::expected<Ipv6, std::string> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  // Reads past the end as kEof, so one-character lookahead needs no bounds check.
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  // A leading colon is valid only as the start of "::".
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return failure(kBadIpv6);
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    // A ninth piece is refused.
    if (piece_index == 8) return failure(kBadIpv6);
    // A colon at the start of a piece is the second colon of "::"; only one "::" is allowed.
    if (at(pointer) == ':') {
      if (compress) return failure(kBadIpv6);
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece. A fifth digit is neither ':' nor the end, so it fails
    // below.
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(ascii_hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last two pieces, as in "::ffff:192.0.2.1".
      if (length == 0) return failure(kBadIpv6);
      // Steps back over the digits just read so they are parsed again as decimal IPv4 numbers.
      pointer -= length;
      // The dotted part needs two free pieces, so it must start at piece 6 or earlier.
      if (piece_index > 6) return failure(kBadIpv6);
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure(kBadIpv6);
          }
        }
        if (!is_ascii_digit(at(pointer))) return failure(kBadIpv6);
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - '0');
          // A number that starts with 0 may not have more digits, so "01" is refused.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure(kBadIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure(kBadIpv6);
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure(kBadIpv6);
      break;
    }
    // A colon ending the input, as in "1:", is refused.
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return failure(kBadIpv6);
    } else if (at(pointer) != kEof) {
      return failure(kBadIpv6);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces read after "::" to the tail. For "1::2": pieces 1 and 2 sit at indices 0
    // and 1, compress is 1 and swaps is 1. Swapping indices 7 and 1 gives 1,0,0,0,0,0,0,2.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure(kBadIpv6);
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<int> compress;
  // Starting at 1 means a lone zero piece is never compressed; the strict '>' keeps the first of
  // two equal runs. For 1,0,0,2,0,0,0,3 the run at 4 (length 3) wins, and the result is
  // "1:0:0:2::3".
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The previous piece already wrote its ':', so a mid-address run adds only one. At index 0
    // both colons come from here.
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    // Writes hex without leading zeros; the shift == 0 case makes a zero piece print as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kLowerHexDigits[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Used for hosts of non-special schemes. Forbidden host characters are refused, and only C0
// controls and non-ASCII bytes are encoded.
std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return failure(kBadHost);
  }
  std::string out;
  append_encoded(out, input, EncodeSet::kC0Control);
  return out;
}

// UTS 46 rejects a Punycode label ("xn--...") that does not decode, or that decodes to nothing
// or to ASCII only. GLib decodes such labels without those checks, so they are made here.
bool ace_labels_are_valid(std::string_view domain) {
  // Only labels starting with "xn--" in any case are checked. The view is copied to get a
  // NUL-terminated string for GLib, and the returned string is released with g_free.
  for (std::string_view label : split_on_dots(domain)) {
    if (label.size() < 4 || !ascii_equal_ignoring_case(label.substr(0, 4), "xn--")) continue;
    const std::string copy(label);
    gchar* unicode = g_hostname_to_unicode(copy.c_str());
    if (unicode == nullptr) return false;
    const std::string decoded(unicode);
    g_free(unicode);
    if (decoded.empty() || is_ascii(decoded)) return false;
  }
  return true;
}

// Tested on the input, because after conversion these separators no longer appear in GLib's
// output.
bool ends_with_label_separator(std::string_view domain) {
  // "." and the ideographic, full-width and half-width full stops that UTS 46 maps to it.
  return domain.ends_with('.') || domain.ends_with("\xE3\x80\x82") ||
         domain.ends_with("\xEF\xBC\x8E") || domain.ends_with("\xEF\xBD\xA1");
}

// The standard's "domain to ASCII" with beStrict false. ASCII domains take the standard's own
// shortcut (lower-casing); the rest goes through GLib's IDNA.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // The result must be non-empty and free of forbidden domain code points, whichever branch
  // produced it.
  std::string result;
  if (is_ascii(domain)) {
    result = ascii_lower(domain);
  } else {
    // U+FFFD stands for bytes that were not UTF-8; UTS 46 disallows it, GLib would encode it.
    if (domain.find("\xEF\xBF\xBD") != std::string_view::npos) return failure(kBadHost);
    const std::string copy(domain);
    // A null return means GLib could not convert the name.
    gchar* ascii = g_hostname_to_ascii(copy.c_str());
    if (ascii == nullptr) return failure(kBadHost);
    // Lower-cased after conversion, so labels that GLib passes through unchanged are folded too.
    result = ascii_lower(ascii);
    g_free(ascii);
    // GLib drops the final dot of a fully qualified name; the standard keeps it.
    if (!result.empty() && !result.ends_with('.') && ends_with_label_separator(domain)) {
      result.push_back('.');
    }
  }
  if (result.empty()) return failure(kBadHost);
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure(kBadHost);
  }
  // Checked on the final ASCII form, so labels produced by the conversion are covered as well as
  // ones given in the input.
  if (!ace_labels_are_valid(result)) return failure(kBadHost);
  return result;
}

// The host parser; gives the serialised host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return failure(kBadIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return "[" + serialise_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  // Percent-decoding can produce any bytes, so the UTF-8 check runs again after it.
  if (!is_utf8(domain)) return failure(kBadHost);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Only a domain whose last label is numeric is parsed as IPv4; "1.2.3.bad" stays a domain.
  if (ends_in_a_number(*ascii)) {
    const auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::unexpected(ipv4.error());
    return serialise_ipv4(*ipv4);
  }
  return ascii;
}

// ---- Paths --------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  // Accepts "C:" or "C|"; the normalized form below accepts only ':'.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// True only when a drive letter is the whole string or is followed by '/', '\\', '?' or '#'.
// "C:/x" matches; "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Case-insensitive, so "%2E" counts as a dot too.
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_equal_ignoring_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_equal_ignoring_case(s, ".%2e") || ascii_equal_ignoring_case(s, "%2e.") || ascii_equal_ignoring_case(s, "%2e%2e");
}

// One value per state of the standard's parser; run_parser keeps the current state in a local and
// switches on it for every input byte.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

// The special schemes; being special changes how slashes, backslashes, hosts and queries are
// handled throughout the parser.
bool Url::is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// file and the non-special schemes have no default port, so any port they give is kept.
std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A null base means relative references fail with kMissingScheme.
std::expected<Url, std::string> Url::parse(std::string_view input) {
  return run_parser(input, nullptr);
}

// The base is only read during the call.
std::expected<Url, std::string> Url::parse(std::string_view input, const Url& base) {
  return run_parser(input, &base);
}

// Removes the last segment, except that a file URL whose only segment is a drive letter such as
// "C:" keeps it, so ".." cannot climb above the drive.
void Url::shorten_path() {
  if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) {
    return;
  }
  // On an empty path this does nothing.
  if (!path_.empty()) path_.pop_back();
}

std::expected<Url, std::string> Url::run_parser(std::string_view raw, const Url* base) {
  const std::string scalar = to_scalar_values(raw);
  std::size_t first = 0;
  std::size_t last = scalar.size();
  while (first < last && static_cast<unsigned char>(scalar[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(scalar[last - 1]) <= 0x20) --last;
  std::string input;
  input.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (scalar[i] != '\t' && scalar[i] != '\n' && scalar[i] != '\r') input.push_back(scalar[i]);
  }

  // buffer collects the current component. The three flags track a second '@', a ':' inside
  // "[...]", and whether the userinfo's first ':' has already split user from password.
  Url url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t pointer = 0;
  // remaining() starts after the current byte, and from_pointer() starts at it; both are empty at
  // or past the end.
  const auto remaining = [&]() -> std::string_view {
    return pointer + 1 < size
               ? std::string_view(input).substr(static_cast<std::size_t>(pointer + 1))
               : std::string_view();
  };
  const auto from_pointer = [&]() -> std::string_view {
    return pointer < size ? std::string_view(input).substr(static_cast<std::size_t>(pointer))
                          : std::string_view();
  };

  // A state that writes --pointer hands the same byte to the next state on the next pass, and
  // pointer = -1 restarts at 0. The pass with pointer == size handles the end as kEof once.
  for (;; ++pointer) {
    const int c = pointer < size
                      ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                      : kEof;
    // Computed on every pass, because scheme_ is set part way through the parse.
    const bool special = url.is_special();
    const bool special_backslash = special && c == '\\';

    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;

      case State::kScheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::kFile;
          } else if (url.is_special() && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            // Anything else, as in "mailto:x", has an opaque path with no segments.
            url.opaque_path_ = std::string();
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          pointer = -1;  // start over from the first code point
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return failure(kMissingScheme);
        // An opaque base supports only fragment-only references; the fragment is replaced and the
        // rest is copied.
        if (base->has_opaque_path() && c != '#') return failure(kOpaqueBase);
        if (base->has_opaque_path() && c == '#') {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::kFragment;
        } else if (base->scheme_ != "file") {
          state = State::kRelative;
          --pointer;
        } else {
          state = State::kFile;
          --pointer;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      // At the end of input everything, including the query, is taken from the base, so ""
      // resolves to the base without its fragment.
      case State::kRelative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            url.shorten_path();
            state = State::kPath;
            --pointer;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A reference like "/x" keeps the base's authority but replaces the whole path.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // Expects "//" after a special scheme. Missing slashes are tolerated, and either way the
        // next state skips any run of slashes and backslashes.
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates user from password; later ones are encoded as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_,
                           static_cast<unsigned char>(b), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          if (at_sign_seen && buffer.empty()) return failure(kCredentialsWithoutHost);
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // A ':' inside brackets belongs to an IPv6 address, not a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure(kMissingHost);
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          --pointer;
          if (special && buffer.empty()) return failure(kMissingHost);
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // The bound is checked after every digit, so a long run of digits cannot overflow 32
              // bits.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return failure(kBadPort);
            }
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          // Any other character, such as a letter, makes the port invalid.
          return failure(kBadPort);
        }
        break;

      case State::kFile:
        url.scheme_ = "file";
        // file URLs always have a host, empty unless one is parsed later.
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A path that starts with a drive letter replaces the base path entirely; otherwise it
            // resolves against the base's directory.
            if (!starts_with_windows_drive_letter(from_pointer())) {
              url.shorten_path();
            } else {
              url.path_.clear();
            }
            state = State::kPath;
            --pointer;
          }
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // "file://C|/x": the drive letter is the path's first segment, not a host. The
            // buffer is kept and finished by the path state.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            // "localhost" is stored as an empty host.
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        // Special URLs always get a path. A leading slash or backslash is consumed here because
        // the path state treats it as a separator.
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || special_backslash || c == '?' || c == '#') {
          const bool slash = c == '/' || special_backslash;
          if (is_double_dot_segment(buffer)) {
            url.shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot_segment(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot_segment(buffer)) {
            // The first segment of a file path, if it is a drive letter, is normalized from "C|"
            // to "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          // Segment bytes are encoded as they are read, so dot-segment tests also match the
          // encoded forms "%2e".
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it survives a later
          // removal of the query or fragment, which strips trailing spaces of opaque paths.
          const std::string_view rest = remaining();
          const bool before_end_of_path = rest.starts_with('?') || rest.starts_with('#');
          *url.opaque_path_ += before_end_of_path ? "%20" : " ";
        } else if (c != kEof) {
          // Only C0 controls and non-ASCII bytes are encoded in an opaque path.
          append_encoded(*url.opaque_path_, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        // The query is gathered raw and encoded once it ends. Special schemes also encode '\''.
        if (c == '#' || c == kEof) {
          // Ensures a query value exists so encoded text can be appended to it.
          if (!url.query_) url.query_ = std::string();
          append_encoded(*url.query_, buffer,
                         special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          // Fragment bytes are encoded one at a time until the end of input.
          append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::kFragment);
        }
        break;
    }

    // Stops only after the end-of-input pass, so a rewind on that pass still lets a state finish.
    if (pointer >= size) break;
  }

  // The full serialisation, fragment included, is computed once and stored.
  url.href_ = url.serialise(true);
  return url;
}

// An opaque path is returned as stored; otherwise each segment is preceded by '/', so an empty
// segment list gives "" and [""] gives "/".
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// Credentials are written only with a host. The password is written only when non-empty, and
// with_fragment selects between href and the fragment-free form.
std::string Url::serialise(bool with_fragment) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += *host_;
    // port_ is empty when it equals the scheme's default, so a default port is never printed.
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this, "web+demo:/.//not-a-host/" would read back with "not-a-host" as its host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (with_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

// The fragment-free form is serialised on demand rather than cached.
std::string Url::href_without_fragment() const { return serialise(false); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (is_special() && scheme_ != "file") {
    std::string out = scheme_ + "://" + host();
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

}  // namespace korrin_desktop::platform
