#pragma once
// The update component: signed update feeds, download, installation and version comparison.
// The feed address and the public key are given with each check.

#include <string>
#include <vector>

#include "platform/component.hpp"
#include "platform/manifest.hpp"

namespace korrin_desktop::platform {

class Updater final : public Component {
 public:
  explicit Updater(UpdaterSettings settings = {}) : settings_(std::move(settings)) {}
  [[nodiscard]] std::string_view name() const override { return "updater"; }
  [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

}  // namespace korrin_desktop::platform
