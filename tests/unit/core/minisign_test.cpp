// Signatures made at test time by Debian's minisign command, so that the verifier is held to the
// reference tool rather than to vectors of its own making.

#include "updater/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "wire/unique_fd.hpp"
#include "temp_folder.hpp"

namespace korrin_desktop::platform {
namespace {

using testing_support::TempFolderTest;

// Fixture that makes two password-less key pairs and a package file in the temp folder, then signs
// with the minisign tool and verifies through MinisignKey::parse, MinisignSignature::parse and
// verify_file.
class MinisignTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // GTEST_SKIP in SetUp marks the test skipped and keeps its body from running, so a machine
    // without the tool reports a skip and not a failure.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    // -W leaves the secret key without a password, so signing never prompts; the "other" pair
    // exists only to sign with a key the verifier is not given.
    ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0);
    ASSERT_EQ(run("minisign -G -W -p other.pub -s other.sec"), 0);
    // Bigger than one piece of the streamed hash, and not a multiple of it.
    std::string content;
    // 3u << 20 is 3,145,728, so lines are appended until the content passes 3,145,851 bytes.
    for (int i = 0; content.size() < (3u << 20) + 123; ++i) content += "line " + std::to_string(i) + "\n";
    write_file(root_ / "package.tar", content);
  }

  int run(const std::string& command) const {
    // Running inside root_ lets every command use bare file names; output is discarded and the raw
    // std::system status is returned, so callers only compare it with 0.
    return std::system(("cd '" + root_.string() + "' && " + command + " >/dev/null 2>&1").c_str());
  }

  std::string sign(const std::string& options, const std::string& key = "key.sec") const {
    // Each call overwrites out.minisig, so a test that needs two signatures keeps the returned
    // text; EXPECT instead of ASSERT lets the test go on and fail later on what was read.
    EXPECT_EQ(run("minisign -S -s " + key + " -m package.tar -x out.minisig " + options), 0);
    return read_file(root_ / "out.minisig");
  }

  // A .pub file holds an untrusted comment line and then the key line; only the second line is
  // returned.
  std::string key_line(const std::string& pub = "key.pub") const {
    std::istringstream lines(read_file(root_ / pub));
    std::string comment, key;
    std::getline(lines, comment);
    std::getline(lines, key);
    return key;
  }

  // The "key: " and "signature: " prefixes keep parse failures apart from verification failures,
  // whose texts the tests compare exactly.
  std::expected<void, std::string> verify(const std::string& signature_text, const std::string& key_text) const {
    auto key = MinisignKey::parse(key_text);
    if (!key) return std::unexpected("key: " + key.error());
    auto signature = MinisignSignature::parse(signature_text);
    if (!signature) return std::unexpected("signature: " + signature.error());
    // The package is reopened on every call, so bytes appended after signing are seen.
    UniqueFd fd(::open((root_ / "package.tar").c_str(), O_RDONLY | O_CLOEXEC));
    return verify_file(fd.get(), *signature, *key);
  }

  void append_to_package(std::string_view bytes) const {
    std::ofstream(root_ / "package.tar", std::ios::binary | std::ios::app) << bytes;
  }
};

TEST_F(MinisignTest, AcceptsWhatMinisignSignsWithTheKeyLineOrTheWholeKeyFile) {
  // -t sets the trusted comment that the global signature covers.
  const std::string signature = sign("-t 'file:package.tar'");
  EXPECT_TRUE(verify(signature, key_line()));
  EXPECT_TRUE(verify(signature, read_file(root_ / "key.pub")));
  // A blank first line and a trailing newline around the bare key line must still parse.
  EXPECT_TRUE(verify(signature, "  \n" + key_line() + "\n"));
  // The reference tool agrees on the same file and signature.
  EXPECT_EQ(run("minisign -V -q -m package.tar -x out.minisig -p key.pub"), 0);
}

TEST_F(MinisignTest, ReadsTheTrustedComment) {
  // Without -l the tool makes a prehashed signature, which prehashed() reports; the tab must come
  // back unchanged.
  auto signature = MinisignSignature::parse(sign("-t 'version 0.5.0\twith a tab'"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(signature->prehashed());
  EXPECT_EQ(signature->trusted_comment(), "version 0.5.0\twith a tab");
}

TEST_F(MinisignTest, RefusesATamperedFile) {
  const std::string signature = sign("");
  append_to_package("x");
  auto verified = verify(signature, key_line());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the package's signature does not match it");
  EXPECT_NE(run("minisign -V -q -m package.tar -x out.minisig -p key.pub"), 0);
}

TEST_F(MinisignTest, RefusesASignatureByAnotherKey) {
  auto verified = verify(sign("", "other.sec"), key_line());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the package is signed by another key");
}

TEST_F(MinisignTest, RefusesALegacySignatureEvenWhenItIsGood) {
  // -l makes a legacy, not prehashed, signature that the tool itself still accepts.
  const std::string legacy = sign("-l");
  EXPECT_EQ(run("minisign -V -q -m package.tar -x out.minisig -p key.pub"), 0);  // valid for minisign itself
  auto verified = verify(legacy, key_line());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the package has a legacy signature; only prehashed minisign signatures are accepted");
}

TEST_F(MinisignTest, RefusesATrustedCommentThatDoesNotVerify) {
  std::string signature = sign("-t 'version 0.5.0'");
  // 13 is the length of "version 0.5.0"; the file signature stays intact, so only the check of the
  // trusted comment can fail.
  signature.replace(signature.find("version 0.5.0"), 13, "version 9.9.9");
  auto verified = verify(signature, key_line());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the signature's trusted comment does not verify");
}

TEST_F(MinisignTest, RefusesAGlobalSignatureOfAnotherSignature) {
  // The trusted comment and global signature of one signing put under the signature of another.
  const std::string first = sign("-t same");
  append_to_package("more");
  const std::string second = sign("-t same");
  // Searching from the first newline skips the untrusted comment line and lands on the trusted
  // comment line.
  const auto trusted = first.find("trusted comment:", first.find('\n'));
  const auto second_trusted = second.find("trusted comment:", second.find('\n'));
  // The result keeps the second file signature but takes the first trusted comment and global
  // signature; the global signature covers the file signature too, so it no longer matches.
  const std::string spliced = second.substr(0, second_trusted) + first.substr(trusted);
  auto verified = verify(spliced, key_line());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the signature's trusted comment does not verify");
}

TEST(MinisignParse, RefusesKeysAndSignaturesOutOfShape) {
  // Refused: empty text, a short key, a comment with no key line, a trailing extra line, and two
  // near variants of the accepted line below, one with a trailing "=" and one shorter.
  for (std::string_view key : {"", "RWQ", "untrusted comment: x", "untrusted comment: x\nRWQ\nmore",
                               "RWQNgIe52FUnBjySXTpQw3Ab6Frm6RiXUL/sDHiCKshIiKVcFLgk9UKI=",
                               "RWQNgIe52FUnBjySXTpQw3Ab6Frm6RiXUL/sDHiCKshIiKVcFLgk9UK"})
    EXPECT_FALSE(MinisignKey::parse(key)) << key;
  EXPECT_TRUE(MinisignKey::parse("RWQNgIe52FUnBjySXTpQw3Ab6Frm6RiXUL/sDHiCKshIiKVcFLgk9UKI"));
  // Refused: empty text, signature lines far shorter than a real one, and the four lines out of
  // order.
  for (std::string_view sig : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
                               "RUQ\ntrusted comment: y\nAAAA\nuntrusted comment: x\n"})
    EXPECT_FALSE(MinisignSignature::parse(sig)) << sig;
}

}  // namespace
}  // namespace korrin_desktop::platform
