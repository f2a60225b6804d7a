#include "files/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "files/resolved_path.hpp"
#include "fs/atomic_file.hpp"
#include "fs/path_components.hpp"
#include "fs/small_file.hpp"
#include "wire/io_error.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::files {
namespace {

constexpr std::string_view kStoreFileName = platform::kGrantsFileName;
constexpr std::array<std::string_view, 2> kGrantFields = {"files", "dirs"};
constexpr auto kRelookAfterRefusal = std::chrono::seconds(1);

bool has_parent_component(std::string_view path) {
  const auto parts = platform::path_components(path, platform::LeadingDot::keep);
  return std::ranges::any_of(parts, [](const platform::PathComponent& c) { return c.text == ".."; });
}

// Whether the normalised text is covered by the lists as texts; the caller holds the lock.
bool covered(const GrantList& lists, std::string_view text) {
  if (std::ranges::find(lists.files, text) != lists.files.end()) return true;
  return std::ranges::any_of(lists.dirs, [&](const std::string& dir) {
    if (text == dir) return true;
    return text.size() > dir.size() && text.starts_with(dir) && text[dir.size()] == '/';
  });
}

// Where an entry of the lists leads; empty when it leads nowhere. Entries read from grants.json
// are taken as they stand, so one that does not normalise grants nothing. `folders` remembers
// where the entries' folders lead, since most entries share a few of them.
std::string resolve_entry(std::string_view entry, std::unordered_map<std::string, std::string>* folders = nullptr) {
  const auto text = normalize_path(entry);
  if (!text) return {};
  const auto folder = platform::path_parent(*text);
  const auto name = platform::path_file_name(*text);
  std::optional<std::string> where;
  if (folders == nullptr || !folder || !name) {
    where = resolve_links(*text);
  } else {
    auto [it, added] = folders->try_emplace(std::string(*folder));
    if (added) it->second = resolve_links(*folder).value_or(std::string());
    if (!it->second.empty()) where = resolve_links_in(it->second, *name);
  }
  return where ? std::move(*where) : std::string();
}

std::vector<std::string> resolve_all(const std::vector<std::string>& entries,
                                     std::unordered_map<std::string, std::string>& folders) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(resolve_entry(entry, &folders));
  return out;
}

// The caller holds the lock.
void rebuild_resolved(Grants& grants) {
  std::unordered_map<std::string, std::string> folders;
  grants.resolved.files = resolve_all(grants.lists.files, folders);
  grants.resolved.dirs = resolve_all(grants.lists.dirs, folders);
  grants.resolved_current = true;
  grants.resolved_at = std::chrono::steady_clock::now();
}

// The entry whose resolved location holds `location`, as its list and index.
struct Match {
  const std::vector<std::string>* list;
  std::size_t index;
};

std::optional<Match> find_match(const Grants& grants, std::string_view location) {
  const auto& files = grants.resolved.files;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (lies_within(location, files[i], false)) return Match{&grants.lists.files, i};
  const auto& dirs = grants.resolved.dirs;
  for (std::size_t i = 0; i < dirs.size(); ++i)
    if (lies_within(location, dirs[i], true)) return Match{&grants.lists.dirs, i};
  return std::nullopt;
}

// Whether a resolved location lies within a grant as the disk is now; the caller holds the lock.
// A match is confirmed by resolving its entry again, so a link changed since the last look never
// grants what it no longer leads to. A miss is looked at again with every entry resolved afresh,
// at most once in a while, so that a page asking for paths it may not reach cannot make every
// refusal cost a walk of all the grants; a link changed since refuses at most that long.
bool covered_on_disk(Grants& grants, std::string_view location) {
  const bool fresh = !grants.resolved_current;
  if (fresh) rebuild_resolved(grants);
  if (const auto match = find_match(grants, location)) {
    const auto& resolved = match->list == &grants.lists.files ? grants.resolved.files : grants.resolved.dirs;
    if (fresh || resolve_entry((*match->list)[match->index]) == resolved[match->index]) return true;
  } else if (fresh || std::chrono::steady_clock::now() - grants.resolved_at < kRelookAfterRefusal) {
    return false;
  }
  rebuild_resolved(grants);
  return find_match(grants, location).has_value();
}

std::optional<std::vector<std::string>> read_strings(const platform::JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto* items = value->array();
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto text = platform::as_string(item);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// Writes the store through a temporary file, so that a crash mid-write never leaves a truncated
// grants.json that would silently drop every grant at the next start. The caller holds the lock,
// which keeps two grants from writing at once. A failure goes to the log only: the grants in
// memory stay valid for this run, and the command that granted has nothing else to report.
void save_grants(const Grants& grants, const GrantList& lists) {
  if (!grants.store_path) return;
  if (auto saved = platform::write_file_atomically(*grants.store_path, format_grants(lists)); !saved)
    platform::log_warning("cannot save " + grants.store_path->string() + ": " + saved.error());
}

// Puts `added` at the front of `list` as granting them one by one in order would: the last one
// first, each present once, then the older entries in their order, cut to `limit`.
void put_first(std::vector<std::string>& list, const std::vector<std::string>& added, std::size_t limit) {
  std::vector<std::string> out;
  out.reserve(std::min(limit, list.size() + added.size()));
  std::unordered_set<std::string_view> seen;
  for (auto it = added.rbegin(); it != added.rend() && out.size() < limit; ++it)
    if (seen.insert(*it).second) out.push_back(*it);
  for (const auto& entry : list) {
    if (out.size() >= limit) break;
    if (!seen.contains(entry)) out.push_back(entry);
  }
  list = std::move(out);
}

// One change of the lists: the normalised files and folders put first, then one save, all under
// the lock so that two changes never write grants.json at once.
void grant(Grants& grants, const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
  if (files.empty() && dirs.empty()) return;
  std::scoped_lock lock(grants.mutex);
  if (!files.empty()) put_first(grants.lists.files, files, kMaxFileGrants);
  if (!dirs.empty()) put_first(grants.lists.dirs, dirs, kMaxDirGrants);
  grants.resolved_current = false;
  save_grants(grants, grants.lists);
}

std::vector<std::string> normalized(std::string_view path) {
  auto text = normalize_path(path);
  if (!text) return {};
  return {std::move(*text)};
}

bool is_krsheets(std::string_view extension) { return platform::ascii_equal_ignoring_case(extension, "krsheets"); }

// The text after the last "." of the file name; a name without a ".", or whose only "." is its
// first byte (a hidden file), has none.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

// The folder that opening `path` grants besides the file: the parent of a .krsheets file.
std::optional<std::string_view> opened_folder(std::string_view path) {
  const auto name = platform::path_file_name(path);
  if (!name) return std::nullopt;
  const auto extension = extension_of(*name);
  if (!extension || !is_krsheets(*extension)) return std::nullopt;
  return platform::path_parent(path);
}

}  // namespace

std::optional<GrantList> parse_grants(std::string_view text) {
  const auto doc = platform::parse_record_json(text);
  if (!doc) return std::nullopt;
  const auto fields = platform::read_record(*doc, kGrantFields, "struct GrantList");
  if (!fields) return std::nullopt;
  auto files = read_strings((*fields)[0]);
  auto dirs = read_strings((*fields)[1]);
  if (!files || !dirs) return std::nullopt;
  return GrantList{.files = std::move(*files), .dirs = std::move(*dirs)};
}

std::string format_grants(const GrantList& lists) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["files"] = lists.files;
  doc["dirs"] = lists.dirs;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<Grants> load_grants(const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder) return std::make_shared<Grants>(std::nullopt);
  auto store_path = *data_folder / kStoreFileName;
  GrantList lists;
  if (const auto text = platform::read_small_file(store_path)) {
    if (auto parsed = parse_grants(*text)) lists = std::move(*parsed);
  }
  return std::make_shared<Grants>(std::move(store_path), std::move(lists));
}

std::optional<std::string> normalize_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  if (has_parent_component(path)) return std::nullopt;
  if (!platform::is_utf8(path)) return std::nullopt;
  std::string text(path);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_granted(Grants& grants, std::string_view path) { return require_grant(grants, path).has_value(); }

void grant_file(Grants& grants, std::string_view path) { grant(grants, normalized(path), {}); }

void grant_dir(Grants& grants, std::string_view path) { grant(grants, {}, normalized(path)); }

void grant_opened(Grants& grants, std::string_view path) {
  const std::string one(path);
  grant_opened_all(grants, std::span(&one, 1));
}

void grant_opened_all(Grants& grants, std::span<const std::string> paths) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (const auto& path : paths) {
    if (auto text = normalize_path(path)) files.push_back(std::move(*text));
    if (const auto folder = opened_folder(path))
      if (auto text = normalize_path(*folder)) dirs.push_back(std::move(*text));
  }
  grant(grants, files, dirs);
}

std::expected<std::string, std::string> require_grant(Grants& grants, std::string_view path) {
  auto text = normalize_path(path);
  if (!text) return std::unexpected(std::string(kNotAllowed));
  if (text->find('\0') != std::string::npos) {
    std::scoped_lock lock(grants.mutex);
    if (!covered(grants.lists, *text)) return std::unexpected(std::string(kNotAllowed));
    return std::move(*text);
  }
  auto location = resolve_links(*text);
  if (!location) return std::unexpected(std::string(kNotAllowed));
  std::scoped_lock lock(grants.mutex);
  if (!covered_on_disk(grants, *location)) return std::unexpected(std::string(kNotAllowed));
  return std::move(*location);
}

std::string io_error_text(int error_number) { return platform::io_error_text(error_number); }

}  // namespace korrin_desktop::files
