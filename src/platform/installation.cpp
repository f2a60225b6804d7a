/*
 * Every operation here answers with an error text and changes nothing on disk. A moved-from
 * Staging is left with an empty path.
 */
#include "platform/installation.hpp"

namespace korrin_desktop::platform {

Staging::Staging(Staging&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
Staging::~Staging() = default;

std::expected<Installation, std::string> Installation::of_program(const std::filesystem::path&, std::string_view) {
  return std::unexpected("this installation cannot update itself");
}

std::expected<Staging, std::string> Installation::new_staging() const { return std::unexpected("not available yet"); }

std::expected<void, std::string> Installation::install(Staging, std::string_view, const InstallHook&) const {
  return std::unexpected("not available yet");
}

}  // namespace korrin_desktop::platform
