/*
 * Parses minisign public keys and .minisig files into fixed-size fields and checks signatures with
 * libsodium. Parsing splits the text into lines and decodes each base64 field to an exact byte
 * count. verify_file streams the file through BLAKE2b-512 in chunks. verify_hash then checks the
 * Ed25519 signature of that hash and passes on to verify_trusted_comment for the global signature.
 * The verifiers all begin with check_signer, so a legacy signature or one by another key is
 * refused before any signature is checked.
 */
#include "updater/minisign.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ascii.hpp"
#include "base/fatal.hpp"

namespace korrin_desktop::platform {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kHashChunk = 1 << 20;

void ensure_sodium() {
  // The static local runs sodium_init once, even across threads; if it failed, every later call
  // ends the process too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium cannot start");
}

// Splits at line feeds; a carriage return before one goes with it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With the carriage return dropped, "a\r\nb\n" splits like "a\nb\n" into {"a","b"}. A single
    // final line feed adds no empty line, because the loop stops once the text is used up.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::vector<std::uint8_t>, std::string> base64(std::string_view text, std::size_t size,
                                                             std::string_view what) {
  // The three spare bytes let a slightly too long input decode, so the length check refuses it
  // rather than a capacity failure.
  std::vector<std::uint8_t> out(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so spaces inside the text fail. `end` must reach the end of the
  // text, so trailing junk is refused as well.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size)
    return std::unexpected(std::string(what) + " is not valid base64 of the right length");
  out.resize(size);
  return out;
}

}  // namespace

std::expected<MinisignKey, std::string> MinisignKey::parse(std::string_view text) {
  ensure_sodium();
  std::string_view line = ascii_trim(text);
  if (line.starts_with(kUntrusted)) {
    auto lines = lines_of(line);
    if (lines.size() != 2) return std::unexpected("the public key file must have two lines");
    line = ascii_trim(lines[1]);
  }
  // The 42 bytes are 2 algorithm bytes ("Ed"), an 8-byte key id and a 32-byte Ed25519 public key,
  // read at offsets 0, 2 and 10.
  auto bytes = base64(line, 42, "the public key");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected("the public key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id_.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key_.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> MinisignSignature::parse(std::string_view text) {
  ensure_sodium();
  auto lines = lines_of(text);
  // A text ending in two line feeds yields an empty fifth line; it is dropped so that one blank
  // line is tolerated.
  if (lines.size() == 5 && lines[4].empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("the signature is not in the minisign format");
  // The 74 bytes are the 2-byte algorithm, the 8-byte key id and the 64-byte signature, copied out
  // below at offsets 0, 2 and 10.
  auto sig = base64(ascii_trim(lines[1]), 74, "the signature");
  if (!sig) return std::unexpected(sig.error());
  auto global = base64(ascii_trim(lines[3]), 64, "the global signature");
  if (!global) return std::unexpected(global.error());
  MinisignSignature s;
  std::memcpy(s.algorithm_.data(), sig->data(), 2);
  std::memcpy(s.key_id_.data(), sig->data() + 2, 8);
  std::memcpy(s.signature_.data(), sig->data() + 10, 64);
  s.trusted_comment_ = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature_.data(), global->data(), 64);
  // Both "ED" and "Ed" parse, so a legacy signature reaches check_signer, where it is refused with
  // its own message.
  const bool known =
      (s.algorithm_[0] == 'E' && s.algorithm_[1] == 'D') || (s.algorithm_[0] == 'E' && s.algorithm_[1] == 'd');
  if (!known) return std::unexpected("the signature uses an unknown algorithm");
  return s;
}

std::expected<void, std::string> check_signer(const MinisignSignature& signature, const MinisignKey& key) {
  if (!signature.prehashed())
    return std::unexpected("the package has a legacy signature; only prehashed minisign signatures are accepted");
  if (signature.key_id() != key.key_id()) return std::unexpected("the package is signed by another key");
  return {};
}

std::expected<void, std::string> verify_hash(const std::array<std::uint8_t, 64>& hash,
                                             const MinisignSignature& signature, const MinisignKey& key) {
  ensure_sodium();
  if (auto signer = check_signer(signature, key); !signer) return signer;
  // The Ed25519 signature is checked over the 64-byte hash, not the file, which is what prehashed
  // signatures sign.
  if (crypto_sign_verify_detached(signature.signature_.data(), hash.data(), hash.size(), key.public_key().data()) != 0)
    return std::unexpected("the package's signature does not match it");
  return verify_trusted_comment(signature, key);
}

std::expected<void, std::string> verify_trusted_comment(const MinisignSignature& signature, const MinisignKey& key) {
  ensure_sodium();
  if (auto signer = check_signer(signature, key); !signer) return signer;
  // The global signature covers the signature and the trusted comment, so neither can be swapped.
  std::vector<std::uint8_t> covered(signature.signature_.begin(), signature.signature_.end());
  covered.insert(covered.end(), signature.trusted_comment_.begin(), signature.trusted_comment_.end());
  if (crypto_sign_verify_detached(signature.global_signature_.data(), covered.data(), covered.size(),
                                  key.public_key().data()) != 0)
    return std::unexpected("the signature's trusted comment does not verify");
  return {};
}

std::expected<void, std::string> verify_file(int fd, const MinisignSignature& signature, const MinisignKey& key) {
  ensure_sodium();
  // Refused before the file is read: a legacy signature would need the whole file in memory.
  if (auto signer = check_signer(signature, key); !signer) return signer;
  crypto_generichash_state state;
  // With no key and a 64-byte output, this is the plain BLAKE2b-512 hash that verify_hash expects.
  crypto_generichash_init(&state, nullptr, 0, 64);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
  off_t offset = 0;
  while (true) {
    // pread at an explicit offset leaves the descriptor's position alone; on EINTR the same offset
    // is read again.
    const ssize_t n = ::pread(fd, buffer.get(), kHashChunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("cannot read the package: ") + std::strerror(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.get(), static_cast<unsigned long long>(n));
    offset += n;
  }
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify_hash(hash, signature, key);
}

}  // namespace korrin_desktop::platform
