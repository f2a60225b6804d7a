#include "ascii_json.hpp"

#include <cstdint>
#include <cstring>

#include "../base/ascii.hpp"
#include "../base/utf8.hpp"

namespace korrin_desktop::platform::wire {
namespace {

void append_escape(std::string& out, std::uint32_t unit) {
  const auto digit = [unit](int shift) { return kLowerHexDigits[(unit >> shift) & 0xf]; };
  const char escape[] = {'\\', 'u', digit(12), digit(8), digit(4), digit(0)};
  out.append(escape, sizeof escape);
}

// The code point of a well-formed sequence of `length` bytes.
std::uint32_t code_point(std::string_view sequence, int length) {
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (length) {
    case 2:
      return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3:
      return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
  }
}

// Where the run of plain ASCII bytes from `at` on ends, eight bytes at a time while it lasts.
std::size_t plain_ascii_end(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (at + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    // A byte of 0x80 or more, or a NUL, sets the high bit of its lane.
    if (((word | ((word - kOnes) & ~word)) & kHighBits) != 0) break;
    at += sizeof word;
  }
  while (at < text.size() && static_cast<unsigned char>(static_cast<unsigned char>(text[at]) - 1) < 0x7f) ++at;
  return at;
}

}  // namespace

bool is_plain_ascii(std::string_view text) {
  // No early exit: a loop without one is vectorised, and most texts are read to the end anyway.
  unsigned char outside = 0;
  for (const char c : text) outside |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 1) >= 0x7f;
  return outside == 0;
}

std::optional<std::string> escape_non_ascii(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  std::size_t plain = 0;  // the start of the run of bytes taken as they stand
  std::size_t i = 0;
  while (i < json.size()) {
    i = plain_ascii_end(json, i);
    if (i == json.size()) break;
    if (json[i] == '\0') return std::nullopt;
    const std::string_view rest = json.substr(i);
    const int length = utf8_sequence_length(rest);
    if (length < 0) return std::nullopt;
    out.append(json.data() + plain, i - plain);
    const std::uint32_t point = code_point(rest, length);
    if (point < 0x10000) {
      append_escape(out, point);
    } else {
      append_escape(out, 0xd800 + ((point - 0x10000) >> 10));
      append_escape(out, 0xdc00 + ((point - 0x10000) & 0x3ff));
    }
    i += static_cast<std::size_t>(length);
    plain = i;
  }
  out.append(json.data() + plain, json.size() - plain);
  return out;
}

}  // namespace korrin_desktop::platform::wire
