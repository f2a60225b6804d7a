#pragma once
// Reads the whole of a small file the shell keeps or consults (its state files, shell.json,
// /etc/hostname) in one call, with one rule for what counts as unreadable.
//
//   auto text = platform::read_small_file(config_dir / "places.json");
//   if (!text) return {};   // missing, not a regular file, too large or a read error
//
// Only a regular file is read, so that a pipe or a device placed at the name cannot stall the
// caller. The start-up reads of the shell's own files are whole and unbounded, as those files are
// small by construction; a caller reading something it does not keep may pass a `limit`, and a
// larger file is then refused rather than read into memory. Failures read
// "<path>: " and the system's text ("not_found: No such file or directory (os error 2)"), or
// "<path>: not a regular file", or "<path>: larger than <limit> bytes".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace korrin_desktop::platform {

inline constexpr std::size_t kNoSizeLimit = static_cast<std::size_t>(-1);

[[nodiscard]] std::expected<std::string, std::string> read_small_file(const std::filesystem::path& file,
                                                                      std::size_t limit = kNoSizeLimit);

}  // namespace korrin_desktop::platform
