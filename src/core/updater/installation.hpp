#pragma once
// An installation that updates itself, laid out as updater.hpp describes:
// PREFIX/lib/PROGRAM/{current -> releases/VERSION, releases/VERSION/bin/PROGRAM, ...}.
//
//   auto here = Installation::of_program("/opt/d/lib/dunmere/releases/0.4.0/bin/dunmere", "dunmere");
//   if (!here) return here.error();                 // "this installation cannot update itself"
//   auto staging = here->new_staging();            // PREFIX/lib/dunmere/.staging-XXXXXX
//   ... download into staging->package_path(), verify, unpack into staging->tree_path() ...
//   if (auto done = here->install(std::move(*staging), "0.5.0"); !done) return done.error();
//
// install() moves the unpacked tree to releases/VERSION and renames a new `current` link over the
// old one; nothing before that rename changes what `current` names, so the old release keeps
// running and starting until the switch is complete. Each step of it can be made to fail in
// tests through the hook.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {

// The steps of install(), in order.
enum class InstallStep {
  check_tree,     // the tree holds bin/PROGRAM as an executable regular file
  flush_tree,     // everything unpacked reaches the disk
  place_release,  // the tree is renamed to releases/VERSION
  make_link,      // a new link to it is made beside `current`
  switch_link,    // the new link is renamed over `current`: the switch
  flush_switch,   // the rename reaches the disk
  prune,          // releases other than the new and the running one are removed
};

// Called before each step; an error ends the installation there with that text. Tests only.
using InstallHook = std::function<std::expected<void, std::string>(InstallStep)>;

// A fresh staging folder inside the installation, removed with whatever is left in it when
// destroyed (an installed tree has moved out by then). While it lives, its process holds an
// exclusive flock() on the folder: that lock is how a start tells a staging folder that a killed
// installation left from one that an installation is filling right now.
class Staging {
 public:
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path package_path() const { return path_ / "package.tar"; }
  // An empty folder for the unpacked release.
  [[nodiscard]] std::filesystem::path tree_path() const { return path_ / "tree"; }

 private:
  friend class Installation;
  Staging(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;  // released after the folder is removed
};

class Installation {
 public:
  // The installation that `exe` (the running program's resolved path) belongs to: exe is
  // ROOT/releases/NAME/bin/PROGRAM and ROOT/current is a link that resolves to ROOT/releases/NAME.
  [[nodiscard]] static std::expected<Installation, std::string> of_program(const std::filesystem::path& exe,
                                                                           std::string_view program);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // The release folder's name that is running ("0.4.0").
  [[nodiscard]] const std::string& running() const { return running_; }

  // Removes leftover staging folders of earlier attempts and makes a new one.
  [[nodiscard]] std::expected<Staging, std::string> new_staging() const;

  // Blocking. Removes the staging folders that no running installation holds: folders of the
  // name new_staging() gives (".staging-" and six characters), nothing else. A start calls it;
  // answers how many were removed.
  std::size_t remove_abandoned_staging() const;

  // Puts the staged tree in place as release `version` (a file name: no "/", not "." or "..").
  [[nodiscard]] std::expected<void, std::string> install(Staging staging, std::string_view version,
                                                         const InstallHook& hook = {}) const;

 private:
  Installation(std::filesystem::path root, std::string program, std::string running)
      : root_(std::move(root)), program_(std::move(program)), running_(std::move(running)) {}

  std::filesystem::path root_;  // PREFIX/lib/PROGRAM
  std::string program_;
  std::string running_;
};

}  // namespace korrin_desktop::platform
