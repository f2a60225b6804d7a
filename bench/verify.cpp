// Verifies a minisign signature of a file the way the update component does before it unpacks a
// package: the key and signature read from their texts, the file hashed in pieces, both
// signatures checked. bench/verify.py runs it beside `minisign -V` on the same file.
//
//   build/verify PACKAGE SIGNATURE_FILE PUBLIC_KEY_FILE
//
// Prints the time of the verification itself in milliseconds (reading the two small texts
// included) and exits 0 when the signature is good, 1 with the reason when it is not.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/minisign.hpp"
#include "wire/unique_fd.hpp"

namespace {

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korrin_desktop::platform;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PACKAGE SIGNATURE_FILE PUBLIC_KEY_FILE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto key = MinisignKey::parse(read_text(argv[3]));
  auto signature = MinisignSignature::parse(read_text(argv[2]));
  if (!key || !signature) {
    std::fprintf(stderr, "%s\n", (!key ? key.error() : signature.error()).c_str());
    return 1;
  }
  UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    std::perror(argv[1]);
    return 1;
  }
  auto verified = verify_file(fd.get(), *signature, *key);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!verified) {
    std::fprintf(stderr, "%s\n", verified.error().c_str());
    return 1;
  }
  std::printf("%.3f\n", ms);
  return 0;
}
