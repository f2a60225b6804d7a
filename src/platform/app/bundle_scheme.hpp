#pragma once
// The application layer's own asset scheme, `bundle:`, which serves the frontend files embedded in
// the manifest (stored Brotli-compressed). The shell's windows never open it; it answers with the
// placeholder page of an install whose app files are missing.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/manifest.hpp"
#include "app/scheme_types.hpp"

namespace korrin_desktop::platform {

inline constexpr std::string_view kBundleScheme = "bundle";

[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> packed);
// The answer for a request of the bundle scheme (any thread).
[[nodiscard]] SchemeAnswer answer_bundle_request(const Manifest& manifest, const SchemeRequest& request);

}  // namespace korrin_desktop::platform
