/*
 * Builds the address of the update feed and reads the feed it returns. host_placeholders gathers
 * the values for this machine, fill_placeholders substitutes them, percent-encoded, into the
 * {{name}} markers of an address, and parse_update_feed picks the package entry for one platform
 * out of the feed's JSON, checking that its version is semantic and its package address is https.
 */
#include "updater/update_feed.hpp"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "net/url.hpp"
#include "updater/semver.hpp"

namespace korrin_desktop::platform {
namespace {

bool is_unreserved(unsigned char c) {
  return is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Every byte outside the unreserved set is written as %XX with upper-case hex, so a version
// "1.2.0+b" becomes "1.2.0%2Bb".
std::string percent_encode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
  return out;
}

// The machine as `uname -m` names it, which is also how the package script names packages.
std::string host_arch() {
  struct utsname u{};
  // When uname fails the architecture becomes "unknown" rather than an error.
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace

FeedPlaceholders host_placeholders(std::string current_version) {
  return {.current_version = std::move(current_version), .target = "linux", .arch = host_arch(), .bundle_type = "tar"};
}

std::string fill_placeholders(std::string_view address, const FeedPlaceholders& values) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  };
  std::string out;
  std::size_t i = 0;
  // Scanning moves past each substituted marker and only appends to out, so inserted values are
  // never scanned again; unknown markers such as {{foo}} are copied byte by byte.
  while (i < address.size()) {
    bool filled = false;
    for (const auto& [name, value] : names) {
      // "{{name}}" as written, or "%7B%7Bname%7D%7D" with hex digits in either case.
      const std::string plain = "{{" + std::string(name) + "}}";
      const std::string encoded = "%7B%7B" + std::string(name) + "%7D%7D";
      for (const std::string* form : {&plain, &encoded}) {
        if (!ascii_equal_ignoring_case(address.substr(i, form->size()), *form)) continue;
        // The case-insensitive match also lets %7b and %7d through; this check then requires the
        // name itself, after the 2- or 6-byte opening, to match exactly, so {{ARCH}} stays as
        // written.
        if (address.substr(i + (form == &plain ? 2 : 6), name.size()) != name) continue;  // the name's own case
        out += percent_encode(*value);
        i += form->size();
        filled = true;
        break;
      }
      if (filled) break;
    }
    if (!filled) out += address[i++];
  }
  return out;
}

std::expected<FeedEntry, std::string> parse_update_feed(std::string_view body, std::string_view platform) {
  nlohmann::json feed;
  try {
    feed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    // A malformed body makes the parse throw; the exception becomes an error value here.
    return std::unexpected("the update feed is not JSON");
  }
  if (!feed.is_object()) return std::unexpected("the update feed is not a JSON object");
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return std::unexpected("the update feed has no version");
  // The version is only checked here; the entry keeps the feed's string as written.
  if (auto parsed = SemVer::parse(version->get<std::string>()); !parsed)
    return std::unexpected("the update feed's version " + parsed.error());
  const auto packages = feed.find("packages");
  if (packages == feed.end() || !packages->is_object()) return std::unexpected("the update feed has no packages");
  const auto entry = packages->find(std::string(platform));
  if (entry == packages->end() || !entry->is_object())
    return std::unexpected("the update feed has no package for " + std::string(platform));
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string())
    return std::unexpected("the update feed's package for " + std::string(platform) + " has no url");
  if (signature == entry->end() || !signature->is_string())
    return std::unexpected("the update feed's package for " + std::string(platform) + " has no signature");
  auto address = Url::parse(url->get<std::string>());
  // An address that fails to parse, uses another scheme or has no host is refused with the same
  // message.
  if (!address || address->scheme() != "https" || address->host().empty())
    return std::unexpected("the update feed's package address is not an https URL");
  return FeedEntry{version->get<std::string>(), address->href(), signature->get<std::string>()};
}

}  // namespace korrin_desktop::platform
