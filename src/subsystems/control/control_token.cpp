/*
 * Makes the control server's secrets from the kernel's getrandom. random_bytes fills a fixed-size
 * array, retrying after interruptions and short reads, and the two public functions encode its
 * bytes as URL-safe base64 or lower-case hex.
 */
#include "control/control_token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/fatal.hpp"

namespace korrin_desktop::control {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  std::size_t filled = 0;
  while (filled < N) {
    const ssize_t n = ::getrandom(bytes.data() + filled, N - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero or negative result other than EINTR ends the process, so a secret is never returned
    // from a partly filled array.
    if (n <= 0) platform::fatal("the system random source failed");
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

std::string new_control_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto bytes = random_bytes<32>();
  std::string out;
  out.reserve(43);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, written as four 6-bit indexes from the top: bytes 0x00, 0x00, 0x01
    // give "AAAB".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // 32 = 30 + 2: the last two bytes give three characters, and no padding.
  const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  // The last character takes bits 6 to 11, whose two lowest bits are always zero because no third
  // byte exists.
  out += kAlphabet[(v >> 6) & 63];
  return out;
}

std::string new_session_id() {
  const auto bytes = random_bytes<16>();
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    // High nibble first: the byte 0xA5 gives "a5".
    out += platform::kLowerHexDigits[b >> 4];
    out += platform::kLowerHexDigits[b & 15];
  }
  return out;
}

}  // namespace korrin_desktop::control
