/*
 * Checks one signed update feed and installs the release it offers. Updater::start records the
 * running program's version, name and resolved path, and builder() copies them with the settings
 * into an UpdaterBuilder. Its build() parses the key and freezes everything into one const
 * UpdateSetup, shared by the client and every offer. check() fills the feed address, follows at
 * most five https redirects, and offers this machine's entry only when its version is newer.
 * download_and_install() refuses bad signatures and labels before using the network, then
 * downloads into a fresh staging folder, verifies the file, unpacks it, checks the release's
 * version file and hands it to the Installation.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "app/app.hpp"
#include "net/http_client.hpp"
#include "net/user_agent.hpp"
#include "updater/installation.hpp"
#include "updater/minisign.hpp"
#include "updater/package_label.hpp"
#include "updater/package_reader.hpp"
#include "updater/semver.hpp"
#include "wire/unique_fd.hpp"
#include "updater/update_feed.hpp"

namespace korrin_desktop::platform {

// Built once by UpdaterBuilder::build and only read afterwards. The key is already parsed, and
// endpoint is the single feed address.
struct UpdateSetup {
  std::string current_version;
  MinisignKey key;
  Url endpoint;
  InstallTarget target;
  UpdateLimits limits;
};

namespace {

using Error = std::unexpected<std::string>;

// On Linux this link names the resolved path of the running executable. When it cannot be read,
// the target has no exe and installing is refused.
std::optional<std::filesystem::path> running_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// Since hops counts from 0 and is compared with this limit, five redirects are followed. A sixth
// redirect status is then reported as an unexpected HTTP status.
constexpr int kMaxRedirects = 5;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next address of a redirect: its Location resolved against the address that answered. Feeds
// and packages often sit behind a CDN that redirects; a redirect may never leave https.
std::expected<std::string, std::string> follow(const HttpHead& answer, const std::string& from, std::string_view what) {
  const std::string* location = answer.header("location");
  if (location == nullptr)
    return Error(std::string(what) + " answered HTTP " + std::to_string(answer.status) + " without a Location");
  auto base = Url::parse(from);
  // A relative Location such as "/v2/feed.json" keeps the answering address's scheme and host. If
  // the base itself cannot be parsed, next carries that failure and the redirect is refused.
  auto next = base ? Url::parse(*location, *base) : base;
  if (!next || next->scheme() != "https" || next->host().empty())
    return Error(std::string(what) + " redirects to an address that is not https");
  return next->href();
}

// Picks the largest unit that divides exactly: 536870912 gives "512 MiB", 65536 gives "64 KiB" and
// 1500 gives "1500 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Downloads the package to `fd`, which must end up holding exactly the body the server sent.
std::expected<void, std::string> download(const UpdateSetup& setup, std::string url, int fd) {
  HttpClient client({.user_agent = user_agent(setup.current_version),
                     .time_limit = std::chrono::seconds(setup.limits.package_seconds)});
  for (int hops = 0;; ++hops) {
    auto answer = client.get_to_fd(url, {}, fd, setup.limits.package_bytes);
    if (!answer) {
      // The client's over-limit error is recognised by its opening words and restated with the
      // limit, such as "larger than 512 MiB" under the default limits.
      if (answer.error().starts_with("the download is larger"))
        return Error("the package is larger than " + size_text(setup.limits.package_bytes));
      return Error("cannot download the package: " + answer.error());
    }
    if (is_redirect(answer->status) && hops < kMaxRedirects) {
      auto next = follow(*answer, url, "the package's server");
      if (!next) return Error(next.error());
      url = std::move(*next);
      continue;
    }
    if (answer->status != 200) return Error("the package's server answered HTTP " + std::to_string(answer->status));
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Error(std::string("cannot read the package: ") + std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The file must match the answer: a Content-Length of 1000 over a 900-byte file, or a body
    // size different from the file's, is reported as truncated.
    if (size != answer->body_size || (answer->content_length && *answer->content_length != size))
      return Error("the package's download is truncated");
    return {};
  }
}

// The release names its own version in lib/PROGRAM/version, written by the publishing script
// from the version the program was built with: the signed label could only be trusted as far as
// the script that wrote it, this is what the release itself says it is.
std::expected<void, std::string> check_release_version(const std::filesystem::path& tree, const std::string& program,
                                                       const std::string& version) {
  const std::string file = "lib/" + program + "/version";
  UniqueFd fd(::open((tree / file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Error("the package holds no " + file);
  char text[128];
  // Reads at most 128 bytes in a single read, and a failed read gives an empty text. One trailing
  // line break is dropped, so "0.5.0\n" matches "0.5.0".
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  std::string_view held(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (held.ends_with('\n')) held.remove_suffix(1);
  if (held != version)
    return Error("the package holds another release than the offered " + version + " (its " + file + " differs)");
  return {};
}

}  // namespace

void Updater::start(App& app) {
  // A component made without settings of its own takes the build's, from the manifest.
  if (settings_.endpoints.empty() && settings_.pubkey.empty()) settings_ = app.manifest().updater;
  current_version_ = app.manifest().version;
  // exe stays empty when the running program's path cannot be read, and installation then refuses.
  target_ = InstallTarget{.program = app.manifest().main_binary_name, .exe = running_program()};
  // An installation killed midway leaves its staging folder (the partial package, the unpacked
  // tree); a start takes away those that no running installation holds.
  if (target_.exe)
    if (auto here = Installation::of_program(*target_.exe, target_.program)) (void)here->remove_abandoned_staging();
}

// Endpoints that do not parse as URLs are skipped silently. Limits stay at UpdateLimits' defaults:
// 64 KiB and 30 s for the feed, 512 MiB and 30 min for the package.
UpdaterBuilder Updater::builder() const {
  UpdaterBuilder b;
  b.current_version_ = current_version_;
  b.pubkey_ = settings_.pubkey;
  for (const auto& endpoint : settings_.endpoints)
    if (auto url = Url::parse(endpoint)) b.endpoints_.push_back(*url);
  b.target_ = target_;
  return b;
}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  pubkey_ = std::move(key);
  return *this;
}

std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<Url> addresses) {
  // Two addresses, none, or an http one are refused, and the endpoints set earlier stay in place.
  if (addresses.size() != 1) return Error("the updater takes exactly one feed address");
  if (addresses.front().scheme() != "https" || addresses.front().host().empty())
    return Error("the update feed address must be an https URL");
  endpoints_ = std::move(addresses);
  return {};
}

UpdaterBuilder& UpdaterBuilder::current_version(std::string version) {
  current_version_ = std::move(version);
  return *this;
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
  if (endpoints_.empty()) return Error("the updater has no feed address");
  // The key is parsed here so that an unreadable key fails before any network use. The builder's
  // fields are moved out, so the builder is spent after this call.
  auto key = MinisignKey::parse(pubkey_);
  if (!key) return Error("the update key cannot be read: " + key.error());
  return UpdaterClient(std::make_shared<const UpdateSetup>(UpdateSetup{
      .current_version = std::move(current_version_),
      .key = *key,
      .endpoint = std::move(endpoints_.front()),
      .target = std::move(target_),
      .limits = limits_,
  }));
}

std::expected<std::optional<UpdateOffer>, std::string> UpdaterClient::check() const {
  const FeedPlaceholders values = host_placeholders(setup_->current_version);
  auto address = Url::parse(fill_placeholders(setup_->endpoint.href(), values));
  if (!address || address->scheme() != "https")
    return Error("the update feed address is not an https URL once filled in");
  auto running = SemVer::parse(setup_->current_version);
  if (!running) return Error("the running version " + running.error());

  HttpClient client({.user_agent = user_agent(setup_->current_version),
                     .time_limit = std::chrono::seconds(setup_->limits.feed_seconds)});
  std::string from = address->href();
  auto answer = client.send({.method = "GET", .url = from, .headers = {{"Accept", "application/json"}}},
                            setup_->limits.feed_bytes);
  // Stops on a send error, on a status that is not a redirect, or after five redirects; a last
  // answer that still redirects is then refused by the status checks.
  for (int hops = 0; answer && is_redirect(answer->status) && hops < kMaxRedirects; ++hops) {
    auto next = follow(*answer, from, "the update feed");
    if (!next) return Error(next.error());
    from = std::move(*next);
    answer = client.send({.method = "GET", .url = from, .headers = {{"Accept", "application/json"}}},
                         setup_->limits.feed_bytes);
  }
  if (!answer) return Error(answer.error());
  // 204 is how a feed server may say "nothing for you" without writing a feed.
  if (answer->status == 204) return std::nullopt;
  if (answer->status != 200) return Error("the update feed answered HTTP " + std::to_string(answer->status));
  // The size flag is checked only after a 200, so a 204 or an error status is reported as such
  // whatever its size.
  if (answer->body_too_large) return Error("the update feed is larger than " + size_text(setup_->limits.feed_bytes));

  // The entry is chosen by the machine's key, such as "linux-x86_64".
  auto entry = parse_update_feed(answer->body, values.target + "-" + values.arch);
  if (!entry) return Error(entry.error());
  // Only a strictly newer version is offered; an equal or older one gives nullopt, as a 204 does.
  if (!(SemVer::parse(entry->version).value() > *running)) return std::nullopt;
  return UpdateOffer(setup_, std::move(entry->version), std::move(entry->url), std::move(entry->signature));
}

const std::string& UpdateOffer::current_version() const { return setup_->current_version; }

std::expected<void, std::string> UpdateOffer::download_and_install() const {
  // Everything that can be refused without the network is refused first.
  auto signature = MinisignSignature::parse(signature_);
  if (!signature) return Error("the package's signature cannot be read: " + signature.error());
  // The signer, trusted-comment and label checks use only the signature and the key, so a
  // mismatched offer fails without any download.
  if (auto signer = check_signer(*signature, setup_->key); !signer) return signer;
  if (auto comment = verify_trusted_comment(*signature, setup_->key); !comment) return comment;
  const FeedPlaceholders machine = host_placeholders(setup_->current_version);
  // For program dunmere at version 0.5.0 on linux-x86_64, the label is "dunmere 0.5.0
  // linux-x86_64".
  const std::string label = package_label(setup_->target.program, version_, machine.target + "-" + machine.arch);
  if (auto bound = check_package_label(signature->trusted_comment(), label); !bound) return bound;
  if (!setup_->target.exe) return Error("this installation cannot update itself");
  auto installation = Installation::of_program(*setup_->target.exe, setup_->target.program);
  if (!installation) return Error(installation.error());
  auto staging = installation->new_staging();
  if (!staging) return Error(staging.error());

  UniqueFd package(::open(staging->package_path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (package.get() < 0) return Error(std::string("cannot store the package: ") + std::strerror(errno));
  if (auto done = download(*setup_, url_, package.get()); !done) return done;
  // Nothing of the package is read as an archive before this passes.
  if (auto verified = verify_file(package.get(), *signature, setup_->key); !verified) return verified;

  UniqueFd tree(::open(staging->tree_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tree.get() < 0) return Error(std::string("cannot unpack the package: ") + std::strerror(errno));
  if (auto unpacked = unpack_package(package.get(), tree.get()); !unpacked) return Error(unpacked.error());
  if (auto same = check_release_version(staging->tree_path(), setup_->target.program, version_); !same) return same;
  return installation->install(std::move(*staging), version_);
}

}  // namespace korrin_desktop::platform
