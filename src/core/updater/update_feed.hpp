#pragma once
// The update feed: its address with placeholders, and its small JSON answer.
//
//   std::string address = fill_placeholders(url.href(), host_placeholders("0.4.0"));
//   auto feed = parse_update_feed(body, "linux-x86_64");
//   if (!feed) return feed.error();
//   if (is_newer(feed->version, "0.4.0")) offer(feed->url, feed->signature);
//
// The feed
// --------
// One HTTPS address per check. These placeholders are filled in, both as written and in their
// percent-encoded form ("%7B%7Bcurrent_version%7D%7D", which parsing the address as a URL makes
// of braces in the path):
//   {{current_version}}  the running version, "0.4.0"
//   {{target}}           "linux"
//   {{arch}}             the machine as `uname -m` names it: "x86_64", "aarch64", ...
//   {{bundle_type}}      "tar", the package format (updater.hpp)
// for example https://updates.example.com/dunmere/{{target}}-{{arch}}/{{current_version}}.json
//
// The answer is a UTF-8 JSON object of at most 64 KiB:
//
//   {
//     "version": "0.5.0",
//     "notes": "Faster start.",
//     "packages": {
//       "linux-x86_64": {
//         "url": "https://updates.example.com/dunmere/dunmere-0.5.0-linux-x86_64.tar",
//         "signature": "untrusted comment: signature from minisign secret key\nRUQ...\ntrusted comment:
//         dunmere 0.5.0 linux-x86_64\n7kX...\n"
//       }
//     }
//   }
//
// - `version`: the offered version, a semantic version (semver 2.0, pre-releases allowed, no
//   leading "v"). Only a version of higher precedence than the running one is offered; build
//   metadata ("+build.5") takes no part in the comparison.
// - `packages`: one entry per "TARGET-ARCH"; only the running machine's entry is read, and a feed
//   without one offers nothing for this machine (an error: the feed is broken for it).
// - `url`: an https address of the package. `signature`: the whole text of the package's
//   `.minisig` file as `minisign -S` writes it (the prehashed form; `minisign -S -l` legacy
//   signatures are refused).
// - `notes` and any other member are ignored.
//
// The feed is fetched with a 30-second limit; the package with a 30-minute limit and at most
// 512 MiB, streamed to a file. Both may be redirected (at most 5 times), never away from https.
// A feed server may also answer 204 No Content for "nothing newer"; any other status than 200
// or 204 is an error.
//
// Publishing an update: build and sign the package with scripts/build-update-package.sh, which
// writes the release's lib/PROGRAM/version and signs with
// `minisign -S -s KEY.sec -m PACKAGE.tar -t "PROGRAM VERSION linux-ARCH"` (the label that binds the
// package to its offer, updater.hpp); upload both, and put the version, the package address and
// the text of PACKAGE.tar.minisig into the feed. `shell.json`'s `pubkey` is the key of KEY.pub:
// either its second line (the base64 key) or the whole file.

#include <expected>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

// The values of the feed address's placeholders.
struct FeedPlaceholders {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// The running machine: "linux", its architecture, and "tar".
[[nodiscard]] FeedPlaceholders host_placeholders(std::string current_version);

// Fills the placeholders of `address`, in both forms; the values are percent-encoded where they
// hold anything but letters, digits and "-._~".
[[nodiscard]] std::string fill_placeholders(std::string_view address, const FeedPlaceholders& values);

// The part of a feed answer that concerns one machine.
struct FeedEntry {
  std::string version;    // a valid semantic version
  std::string url;        // an https address
  std::string signature;  // the .minisig text, unchecked until the package is verified
};

// Reads a feed answer and picks the entry of `platform` ("linux-x86_64"). Fails with a short
// text when the answer is not JSON, lacks a field, has a field of the wrong type, names a version
// that is not a semantic version, has no entry for `platform`, or names a package that is not
// on https.
[[nodiscard]] std::expected<FeedEntry, std::string> parse_update_feed(std::string_view body, std::string_view platform);

}  // namespace korrin_desktop::platform
