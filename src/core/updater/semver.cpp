/*
 * Parses strict semantic versions and ranks them. parse strips build metadata after the first '+',
 * then pre-release identifiers after the first '-' of what remains, then requires exactly three
 * numeric parts; identifiers validates each dot-separated piece and numeric converts the core
 * numbers. operator<=> compares the three numbers, then the pre-release lists through
 * compare_identifier, with build metadata left out. is_newer parses both strings and answers false
 * whenever either fails to parse.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/ascii.hpp"

namespace korrin_desktop::platform {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

bool is_identifier_char(char c) {
  return is_ascii_alnum(c) || c == '-';
}

std::expected<std::uint64_t, std::string> numeric(std::string_view s) {
  if (!is_digits(s)) return std::unexpected("not a number");
  if (s.size() > 1 && s[0] == '0') return std::unexpected("leading zero");
  std::uint64_t value = 0;
  // from_chars reports out of range for values above the 64-bit maximum, such as
  // 18446744073709551616, which then fails as "number too large".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected("number too large");
  return value;
}

// Dot-separated identifiers, none empty.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::unexpected("empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) return std::unexpected("invalid character");
    // Only numeric pre-release identifiers refuse leading zeros: "-rc.01" fails, while the build
    // "+007" and the alphanumeric "-0a" pass.
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') return std::unexpected("leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers rank below alphanumeric ones and compare by value; others compare in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  // Digit strings here carry no leading zeros, so equal lengths order like their values: "9" <
  // "10" by size, "12" < "21" by text.
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a <=> b;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("\"" + std::string(text) + "\" is not a semantic version (" + std::string(why) + ")");
  };
  std::string_view rest = text;
  SemVer v;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return fail(build.error());
    // The build text is kept whole as written; splitting it into identifiers served only to
    // validate it.
    v.build_ = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return fail(pre.error());
    v.pre_ = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major_, &v.minor_, &v.patch_};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("needs MAJOR.MINOR.PATCH");
    auto n = numeric(rest.substr(0, dot));
    if (!n) return fail(n.error());
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major_, a.minor_, a.patch_) <=> std::tie(b.major_, b.minor_, b.patch_); c != 0) return c;
  // A version without pre-release identifiers outranks every pre-release of it.
  if (a.pre_.empty() || b.pre_.empty()) return a.pre_.empty() <=> b.pre_.empty();
  for (std::size_t i = 0; i < a.pre_.size() && i < b.pre_.size(); ++i)
    if (auto c = compare_identifier(a.pre_[i], b.pre_[i]); c != 0) return c;
  // When every shared identifier is equal the longer list ranks higher, so 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.pre_.size() <=> b.pre_.size();
}

bool is_newer(std::string_view offered, std::string_view running) {
  auto a = SemVer::parse(offered);
  auto b = SemVer::parse(running);
  // The comparison runs only when both strings parsed.
  return a && b && *a > *b;
}

}  // namespace korrin_desktop::platform
