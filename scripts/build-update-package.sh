#!/usr/bin/env bash
# Builds the update package of one build of the shell: a plain tar archive of the release folder
# that `cmake --install` lays down (see cmake/install.cmake), named after the build's version and
# this machine, and with a minisign key its signature beside it.
#
#   scripts/build-update-package.sh BUILD_DIR OUT_DIR [SECRET_KEY]
#
#   cmake -S . -B build-0.5.0 -DKORRIN_VERSION=0.5.0 -DKORRIN_TESTS=OFF
#   scripts/build-update-package.sh build-0.5.0 dist ~/.minisign/dunmere.key
#   # -> dist/dunmere-0.5.0-linux-x86_64.tar and dist/dunmere-0.5.0-linux-x86_64.tar.minisig
#
# The signature's trusted comment is "PROGRAM VERSION linux-MACHINE" and the release holds its
# version in lib/PROGRAM/version: the updater installs a package only when both name the version
# the feed offers (and the comment this machine), so a signed old or foreign build cannot be
# replayed as a new one.
#
# minisign asks for the key's password unless the key has none. The package's entries are the
# release's folders and regular files with names relative to it, owned by root, in name order
# and with the time of the newest source file, so that the same source gives the same package.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR [SECRET_KEY]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
key=${3:-}

version=$(sed -n 's/^KORRIN_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
program=$(cat "$build/program-name" 2>/dev/null || true)
if [ -z "$version" ] || [ -z "$program" ]; then
  echo "$build is not a configured build of the shell (no KORRIN_VERSION in its CMakeCache.txt or no program-name)" >&2
  exit 1
fi

cmake --build "$build" --target "$program" -j"$(nproc)" >/dev/null
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" --strip >/dev/null
release="$stage/lib/$program/releases/$version"
if [ ! -x "$release/bin/$program" ]; then
  echo "the install of $build holds no $release/bin/$program" >&2
  exit 1
fi
if [ -n "$(find "$release" ! -type f ! -type d)" ]; then
  echo "the release holds entries that are neither files nor folders; a package cannot carry them" >&2
  exit 1
fi

# The release says which version it is; the updater refuses a package whose release says
# another version than the one offered, as it refuses a signature that names another one.
printf '%s\n' "$version" > "$release/lib/$program/version"

package="$out/$program-$version-linux-$(uname -m).tar"
mtime=$(find "$release" -type f -printf '%T@\n' | sort -n | tail -1 | cut -d. -f1)
(cd "$release" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort) |
  tar --create --file "$package.part" --directory "$release" --format=ustar --no-recursion \
      --owner=0 --group=0 --numeric-owner --mtime="@$mtime" --files-from=-
mv "$package.part" "$package"
echo "$package"

if [ -n "$key" ]; then
  rm -f "$package.minisig"
  minisign -S -s "$key" -m "$package" -x "$package.minisig" \
           -t "$program $version linux-$(uname -m)" >/dev/null
  echo "$package.minisig"
fi
