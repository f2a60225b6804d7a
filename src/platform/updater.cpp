/*
 * Keeps the updater's setters and records the running version and program name at start. However,
 * build, check and download_and_install each answer with an error text, so every attempt to update
 * ends there. The builder copies the key, version and target from the component but no endpoints.
 */
#include "platform/updater.hpp"

#include "platform/app.hpp"

namespace korrin_desktop::platform {

struct UpdateSetup {
  std::string current_version;
  std::string pubkey;
  Url endpoint;
  InstallTarget target;
  UpdateLimits limits;
};

void Updater::start(App& app) {
  current_version_ = app.manifest().version;
  target_.program = app.manifest().main_binary_name;
}

UpdaterBuilder Updater::builder() const {
  UpdaterBuilder b;
  b.current_version_ = current_version_;
  b.pubkey_ = settings_.pubkey;
  b.target_ = target_;
  return b;
}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  pubkey_ = std::move(key);
  return *this;
}

// Any list is taken, empty or not, and success is always reported.
std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<Url> addresses) {
  endpoints_ = std::move(addresses);
  return {};
}

UpdaterBuilder& UpdaterBuilder::install_target(InstallTarget target) {
  target_ = std::move(target);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::limits(UpdateLimits limits) {
  limits_ = limits;
  return *this;
}

std::expected<UpdaterClient, std::string> UpdaterBuilder::build() && {
  return std::unexpected("the update component is not available yet");
}

std::expected<std::optional<UpdateOffer>, std::string> UpdaterClient::check() const {
  return std::unexpected("not available yet");
}

const std::string& UpdateOffer::current_version() const { return setup_->current_version; }

std::expected<void, std::string> UpdateOffer::download_and_install() const {
  return std::unexpected("not available yet");
}

}  // namespace korrin_desktop::platform
