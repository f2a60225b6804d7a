#pragma once
// Unpacks an update package (a plain tar archive of one release folder, see updater.hpp) into
// an empty folder, refusing anything that could land outside it.
//
//   UniqueFd into(::open(staging / "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   if (auto done = unpack_package(package_fd, into.get()); !done) return done.error();
//
// Accepted: ustar, GNU and pax headers with their checksums; folders and regular files; GNU long
// names ("././@LongLink") and pax "path" records for names over 100 bytes. Refused, before the
// entry is written: names holding a NUL or another control byte (checked before anything else of
// the name), absolute names, names with a ".." component, empty names, symbolic and hard
// links, devices, FIFOs, sparse files, a name given twice, a header whose checksum fails, and an
// archive that ends before its entries do or before its end-of-archive block. Files are created
// below `into` with openat() one component at a time and never through a link. What was unpacked
// before a refusal stays for the caller to remove.

#include <cstdint>
#include <expected>
#include <string>

namespace korrin_desktop::platform {

struct UnpackStats {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t bytes = 0;
};

// Blocking. Reads the archive open at `package_fd` from its start with positioned reads.
[[nodiscard]] std::expected<UnpackStats, std::string> unpack_package(int package_fd, int into_fd);

}  // namespace korrin_desktop::platform
