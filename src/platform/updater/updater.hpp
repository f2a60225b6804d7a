#pragma once
// The update component: one signed update feed per check, version comparison, download,
// signature verification and installation.
//
// Each check is set up afresh from the component, with the feed address and the public key that
// the caller gives. Everything after build() blocks on the network or the disk: run it on a
// worker or on the blocking pool, never on the main thread.
//
//   platform::UpdaterBuilder setup = app.component<platform::Updater>().builder();
//   setup.pubkey(feed.pubkey);                            // as written in shell.json
//   if (auto set = setup.endpoints({*endpoint_url}); !set) return set.error();
//   auto updater = std::move(setup).build();
//   if (!updater) return updater.error();
//   auto offered = updater->check();                      // fetches the feed
//   if (!offered) return "network: " + offered.error();
//   if (!*offered) return "current";                      // nothing newer
//   ask_the_person((*offered)->version());
//   if (auto done = (*offered)->download_and_install(); !done) return "install: " + done.error();
//   app.restart();
//
// The feed's address, placeholders and answer: update_feed.hpp.
//
// The package
// -----------
// A plain POSIX tar archive (ustar; GNU long names and pax path records are understood) of one
// release folder, names relative to that folder, uncompressed: the signature already protects
// it and the download bound keeps it small enough. It holds only folders and regular files; an
// entry that is a link or a device, an absolute name, a name with a ".." component, a name given
// twice or a damaged or truncated archive refuses the whole package. Modes are reduced to 0755
// for executables and folders and 0644 for other files. The release must hold the program at
// bin/PROGRAM and its version, followed by one line break, in lib/PROGRAM/version;
// package_reader.hpp reads it.
//
// The package's minisign signature must carry the trusted comment "PROGRAM VERSION PLATFORM"
// ("dunmere 0.5.0 linux-x86_64"; package_label.hpp), naming the offered version and this
// machine, and the release's lib/PROGRAM/version must name the offered version too: a signed
// package of another version or machine is refused, whatever the feed offers it as.
// scripts/build-update-package.sh writes both.
//
// The installation layout
// -----------------------
// An installation that updates itself lives under PREFIX/lib/PROGRAM (PROGRAM is "dunmere"):
//
//   PREFIX/bin/dunmere                  -> ../lib/dunmere/current/bin/dunmere   (symlink)
//   PREFIX/lib/dunmere/current          -> releases/0.4.0                       (symlink)
//   PREFIX/lib/dunmere/releases/0.4.0/  one release folder, the package's contents:
//       bin/dunmere                       the program
//       lib/dunmere/                      its resource folder (webext/, app/, shell.json, ...)
//       share/                            optional: desktop file, icons, metainfo
//
// The running program finds its resource folder from its own resolved path (bin/../lib/PROGRAM,
// see folders.hpp), so each release is a complete prefix of its own and never reads another's
// files. PREFIX/share may hold copies of the desktop file, icons and metainfo, or symlinks into
// PREFIX/lib/dunmere/current/share so that they follow updates.
//
// Installing a release: the package is downloaded into a staging folder
// PREFIX/lib/dunmere/.staging-XXXXXX (same file system), its signature checked, unpacked there,
// checked (bin/PROGRAM is an executable regular file), flushed to disk, renamed to
// releases/VERSION, and then a new symlink is renamed over `current`: that one rename switches
// the whole installation. Until it happens `current` names the old release, which is never
// touched, so a failure or a kill at any step leaves the old installation working. The installing
// process holds a lock on its staging folder; the next start (and the next installation) removes
// the staging folders that no process holds. Afterwards releases other than the new
// one and the one that was running are removed. Restarting through PREFIX/bin/dunmere then runs
// the new release.
//
// A program that does not run from such a layout (a build tree, a plain copy) cannot update in
// place: installation then fails with "this installation cannot update itself".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/component.hpp"
#include "app/manifest.hpp"
#include "net/url.hpp"

namespace korrin_desktop::platform {

// Limits of one check, the component's own.
struct UpdateLimits {
  std::uint64_t feed_bytes = 64 * 1024;
  std::uint64_t package_bytes = 512ull * 1024 * 1024;
  long feed_seconds = 30;
  long package_seconds = 30 * 60;
};

// What the component needs to install: the program's name and where it runs from.
struct InstallTarget {
  std::string program;                       // "dunmere"
  std::optional<std::filesystem::path> exe;  // the running program, resolved; none: cannot update
};

class UpdateOffer;
class UpdaterClient;

class UpdaterBuilder {
 public:
  // The public key, exactly as the caller was given it: the base64 line minisign prints, or the
  // whole public-key file with its comment line.
  UpdaterBuilder& pubkey(std::string key);
  // Replaces the feed addresses. Exactly one https address is accepted.
  [[nodiscard]] std::expected<void, std::string> endpoints(std::vector<Url> addresses);
  // The version offers are compared against, and where the component installs to; both set
  // from the package information and the running program by Updater::builder().
  UpdaterBuilder& current_version(std::string version);
  UpdaterBuilder& install_target(InstallTarget target);
  UpdaterBuilder& limits(UpdateLimits limits);

  // Fails when there is no address or the key cannot be read.
  [[nodiscard]] std::expected<UpdaterClient, std::string> build() &&;

 private:
  friend class Updater;
  UpdaterBuilder() = default;

  std::string current_version_;
  std::string pubkey_;
  std::vector<Url> endpoints_;
  InstallTarget target_;
  UpdateLimits limits_;
};

struct UpdateSetup;  // the built settings, shared by a client and its offers

class UpdaterClient {
 public:
  // Blocking. Fetches the feed and answers the offered update when its version is newer than the
  // running one, none when it is not, or an error text (unreachable, not JSON, a missing field,
  // no entry for this machine, an address that is not https).
  [[nodiscard]] std::expected<std::optional<UpdateOffer>, std::string> check() const;

 private:
  friend class UpdaterBuilder;
  explicit UpdaterClient(std::shared_ptr<const UpdateSetup> setup) : setup_(std::move(setup)) {}
  std::shared_ptr<const UpdateSetup> setup_;
};

class UpdateOffer {
 public:
  [[nodiscard]] const std::string& version() const { return version_; }
  [[nodiscard]] const std::string& current_version() const;
  [[nodiscard]] const std::string& package_url() const { return url_; }

  // Blocking. Downloads the package into the installation's staging folder, verifies its
  // signature against the key before anything is unpacked, unpacks and installs it as the
  // layout above describes. An error text says what failed; the old installation is untouched.
  [[nodiscard]] std::expected<void, std::string> download_and_install() const;

 private:
  friend class UpdaterClient;
  UpdateOffer(std::shared_ptr<const UpdateSetup> setup, std::string version, std::string url, std::string signature)
      : setup_(std::move(setup)),
        version_(std::move(version)),
        url_(std::move(url)),
        signature_(std::move(signature)) {}

  std::shared_ptr<const UpdateSetup> setup_;
  std::string version_;
  std::string url_;
  std::string signature_;
};

class Updater final : public Component {
 public:
  explicit Updater(UpdaterSettings settings = {}) : settings_(std::move(settings)) {}
  [[nodiscard]] std::string_view name() const override { return "updater"; }
  void start(App& app) override;
  [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

  // A set-up from the component's settings, the running version and the running program. Any thread.
  [[nodiscard]] UpdaterBuilder builder() const;

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  InstallTarget target_;
};

}  // namespace korrin_desktop::platform
