#pragma once
// Minisign signatures, checked with libsodium.
//
//   auto key = MinisignKey::parse(pubkey_text);        // "RWQ..." or the whole .pub file
//   auto signature = MinisignSignature::parse(minisig_text);
//   if (!key || !signature) return ...;
//   if (auto ok = verify_file(fd, *signature, *key); !ok) return ok.error();
//
// Only the prehashed algorithm is accepted ("ED": Ed25519 over the BLAKE2b-512 hash of the file,
// what `minisign -S` writes); legacy signatures ("Ed", `minisign -S -l`) are refused, so a file
// is hashed in pieces and never held whole in memory. A signature is good only when its key id
// is the key's, the Ed25519 signature of the hash verifies, and the global signature over the
// signature and its trusted comment verifies.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

class MinisignKey {
 public:
  // Accepts the base64 line of a minisign public key, or the whole public-key file (an
  // "untrusted comment:" line, then that line); white space around either is ignored.
  [[nodiscard]] static std::expected<MinisignKey, std::string> parse(std::string_view text);

  [[nodiscard]] const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
};

class MinisignSignature {
 public:
  // Reads the text of a .minisig file: an "untrusted comment:" line, the base64 signature, a
  // "trusted comment:" line and the base64 global signature; a final line break is optional.
  [[nodiscard]] static std::expected<MinisignSignature, std::string> parse(std::string_view text);

  [[nodiscard]] bool prehashed() const { return algorithm_[0] == 'E' && algorithm_[1] == 'D'; }
  [[nodiscard]] const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
  // The text after "trusted comment: ".
  [[nodiscard]] const std::string& trusted_comment() const { return trusted_comment_; }

 private:
  friend std::expected<void, std::string> verify_hash(const std::array<std::uint8_t, 64>&, const MinisignSignature&,
                                                      const MinisignKey&);
  friend std::expected<void, std::string> verify_trusted_comment(const MinisignSignature&, const MinisignKey&);
  std::array<char, 2> algorithm_{};
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 64> signature_{};
  std::string trusted_comment_;
  std::array<std::uint8_t, 64> global_signature_{};
};

// The checks that need no file: a prehashed signature by `key`. verify_file() makes them too;
// callers use this to refuse a signature before they fetch what it signs.
[[nodiscard]] std::expected<void, std::string> check_signer(const MinisignSignature& signature, const MinisignKey& key);

// Checks the global signature, which covers the signature and its trusted comment: after it, the
// trusted comment is what the key's owner wrote. Needs no file, so an offer can be refused for
// what its signature vouches for before its package is fetched; verify_hash() checks it again.
[[nodiscard]] std::expected<void, std::string> verify_trusted_comment(const MinisignSignature& signature,
                                                                      const MinisignKey& key);

// Checks a signature against the BLAKE2b-512 hash of the signed file.
[[nodiscard]] std::expected<void, std::string> verify_hash(const std::array<std::uint8_t, 64>& hash,
                                                           const MinisignSignature& signature, const MinisignKey& key);

// Blocking. Hashes the file open at `fd` from its start (with positioned reads: the offset is
// left alone) and checks the signature. Fails with the read error or the reason of refusal.
[[nodiscard]] std::expected<void, std::string> verify_file(int fd, const MinisignSignature& signature,
                                                           const MinisignKey& key);

}  // namespace korrin_desktop::platform
