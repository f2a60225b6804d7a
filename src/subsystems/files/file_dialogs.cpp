/*
 * Turns the `opts` argument of the three dialog commands into a native file dialog and turns the
 * person's answer into grants and a reply. read_dialog_opts accepts either form of the record and
 * sends both through read_field by field position, so both forms produce one error style.
 * build_file_dialog and build_save_dialog map the options onto platform::FileDialog. The kr_*
 * commands then pass the dialog to pick, which shows it on the main thread and hands the choices
 * to the blocking pool. There the choices are reduced to local paths, granted, and sent to the
 * page as text.
 */
#include "files/file_dialogs.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "app/command_args.hpp"
#include "base/percent_decoding.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "fs/path_components.hpp"
#include "net/url.hpp"

namespace korrin_desktop::files {
namespace {

using nlohmann::json;

constexpr std::string_view kOptsRecord = "struct DialogOpts";
constexpr std::string_view kFilterRecord = "struct Filter";
// Must equal the size of kOptsKeys and the case count of read_field, since an array's index and an
// object's key are both mapped to the same field number.
constexpr std::size_t kOptsFields = 4;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The wording follows the argument reader of the dispatcher, so that a page sees one style of
// refusal whichever reader refused.
std::string wrong_type(const json& value, std::string_view expected) {
  return cat({"invalid type: ", platform::describe_json(value), ", expected ", expected});
}

// Gives, for example, "invalid type: …, expected a boolean for `multiple` in struct DialogOpts".
std::string wrong_field(const json& value, std::string_view expected, std::string_view field, std::string_view record) {
  return cat({wrong_type(value, expected), " for `", field, "` in ", record});
}

std::string wrong_length(std::size_t length, std::string_view expected) {
  return cat({"invalid length ", std::to_string(length), ", expected ", expected});
}

std::expected<bool, std::string> read_bool(const json& value, std::string_view field) {
  if (!value.is_boolean()) return std::unexpected(wrong_field(value, "a boolean", field, kOptsRecord));
  return value.get<bool>();
}

std::expected<std::string, std::string> read_text(const json& value, std::string_view field, std::string_view record) {
  if (!value.is_string()) return std::unexpected(wrong_field(value, "a string", field, record));
  return value.get<std::string>();
}

// Null stands for absent, as it does for any optional member.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json& value, std::string_view field) {
  // An explicit null therefore clears the field to its default, the same as leaving the key out.
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(value, field, kOptsRecord);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

std::expected<std::vector<std::string>, std::string> read_extensions(const json& value) {
  if (!value.is_array()) return std::unexpected(wrong_field(value, "a sequence", "extensions", kFilterRecord));
  std::vector<std::string> extensions;
  for (const auto& item : value) {
    // The first element that is not a string fails the whole filter, and with it the whole `opts`.
    auto text = read_text(item, "extensions", kFilterRecord);
    if (!text) return std::unexpected(text.error());
    extensions.push_back(std::move(*text));
  }
  return extensions;
}

std::expected<std::vector<Filter>, std::string> read_filters(const json& value) {
  if (!value.is_array()) return std::unexpected(wrong_field(value, "a sequence", "filters", kOptsRecord));
  std::vector<Filter> filters;
  for (const auto& item : value) {
    // Each element may itself be an object or a two-element array, so the two filter forms can be
    // mixed in one list.
    auto filter = read_filter(item);
    if (!filter) return std::unexpected(filter.error());
    filters.push_back(std::move(*filter));
  }
  return filters;
}

std::expected<Filter, std::string> filter_of(const json& name, const json& extensions) {
  auto name_text = read_text(name, "name", kFilterRecord);
  if (!name_text) return std::unexpected(name_text.error());
  auto list = read_extensions(extensions);
  if (!list) return std::unexpected(list.error());
  return Filter{std::move(*name_text), std::move(*list)};
}

// Both forms of the record share one field order, so a member is found by its position in it.
std::expected<void, std::string> read_field(DialogOpts& opts, std::size_t index, const json& value) {
  // Index 0 is multiple, 1 is filters, 2 is title and 3 is defaultPath. Callers pass only indexes
  // below kOptsFields, so the default case handles index 3 only.
  switch (index) {
    case 0: {
      auto multiple = read_bool(value, "multiple");
      if (!multiple) return std::unexpected(multiple.error());
      opts.multiple = *multiple;
      return {};
    }
    case 1: {
      auto filters = read_filters(value);
      if (!filters) return std::unexpected(filters.error());
      opts.filters = std::move(*filters);
      return {};
    }
    case 2: {
      auto title = read_optional_text(value, "title");
      if (!title) return std::unexpected(title.error());
      opts.title = std::move(*title);
      return {};
    }
    default: {
      auto path = read_optional_text(value, "defaultPath");
      if (!path) return std::unexpected(path.error());
      opts.default_path = std::move(*path);
      return {};
    }
  }
}

constexpr std::string_view kOptsKeys[kOptsFields] = {"multiple", "filters", "title", "defaultPath"};

std::expected<DialogOpts, std::string> opts_from_object(const json& value) {
  DialogOpts opts;
  // Keys are read in the fixed field order, not the object's order, so the reported error is the
  // first failing field in that order; absent keys keep their defaults and unknown keys are never
  // looked at.
  for (std::size_t i = 0; i < kOptsFields; ++i) {
    auto it = value.find(kOptsKeys[i]);
    if (it == value.end()) continue;
    if (auto read = read_field(opts, i, *it); !read) return std::unexpected(read.error());
  }
  return opts;
}

std::expected<DialogOpts, std::string> opts_from_array(const json& value) {
  // Five values give "invalid length 5, expected struct DialogOpts with at most 4 elements". A
  // shorter array fills only its leading fields, so [true] sets multiple and leaves the rest at
  // their defaults.
  if (value.size() > kOptsFields)
    return std::unexpected(wrong_length(value.size(), cat({kOptsRecord, " with at most 4 elements"})));
  DialogOpts opts;
  for (std::size_t i = 0; i < value.size(); ++i)
    if (auto read = read_field(opts, i, value[i]); !read) return std::unexpected(read.error());
  return opts;
}

std::string strip_leading_dots(std::string_view extension) {
  while (extension.starts_with('.')) extension.remove_prefix(1);
  return std::string(extension);
}

// Main thread: shows the dialog; `chosen` runs on the blocking pool with the person's answer,
// since granting what was chosen writes grants.json.
void pick(platform::App& app, platform::FileDialogKind kind, platform::FileDialog dialog,
          std::move_only_function<void(platform::DialogChoices)> chosen) {
  // The dialog's callback does no work of its own; it only reschedules `chosen` onto the blocking
  // pool, with both the callback and the choices moved in.
  app.component<platform::Dialogs>().show(
      kind, std::move(dialog), [chosen = std::move(chosen)](platform::DialogChoices choices) mutable {
        platform::Runtime::get().spawn_blocking(
            [chosen = std::move(chosen), choices = std::move(choices)]() mutable { chosen(std::move(choices)); });
      });
}

// The one location of a save or folder dialog; a choice without a local path cannot be granted,
// so it replies as a cancel does.
std::optional<std::string> single_path(const platform::DialogChoices& choices) {
  // Both a cancelled dialog and an empty list of choices give none; only the first choice is
  // looked at.
  if (!choices || choices->empty()) return std::nullopt;
  return local_path(choices->front());
}

}  // namespace

std::expected<DialogOpts, std::string> read_dialog_opts(const json& value) {
  if (value.is_object()) return opts_from_object(value);
  if (value.is_array()) return opts_from_array(value);
  return std::unexpected(wrong_type(value, kOptsRecord));
}

std::expected<Filter, std::string> read_filter(const json& value) {
  if (value.is_object()) {
    const auto name = value.find("name");
    // A missing `name` is reported before a missing `extensions`, so an empty object names only
    // `name`.
    if (name == value.end()) return std::unexpected(cat({"missing field `name` in ", kFilterRecord}));
    const auto extensions = value.find("extensions");
    if (extensions == value.end()) return std::unexpected(cat({"missing field `extensions` in ", kFilterRecord}));
    return filter_of(*name, *extensions);
  }
  if (value.is_array()) {
    // Exactly two elements are required, unlike the options array, which may be shorter.
    if (value.size() != 2) return std::unexpected(wrong_length(value.size(), cat({kFilterRecord, " with 2 elements"})));
    return filter_of(value[0], value[1]);
  }
  return std::unexpected(wrong_type(value, kFilterRecord));
}

platform::FileDialog build_file_dialog(const std::string& window_label, const DialogOpts& opts) {
  platform::FileDialog dialog;
  dialog.parent = window_label;
  dialog.title = opts.title;
  for (const auto& filter : opts.filters) {
    // The filter keeps its name as given; only its extensions are filtered below.
    platform::FileFilter offered{filter.name, {}};
    for (const auto& extension : filter.extensions)
      if (auto stripped = strip_leading_dots(extension); !stripped.empty()) offered.extensions.push_back(stripped);
    if (!offered.extensions.empty()) dialog.filters.push_back(std::move(offered));
  }
  return dialog;
}

platform::FileDialog build_save_dialog(const std::string& window_label, Grants& grants, const DialogOpts& opts) {
  platform::FileDialog dialog = build_file_dialog(window_label, opts);
  // An empty defaultPath counts as none, so the dialog keeps the platform's own start folder and
  // name.
  if (!opts.default_path || opts.default_path->empty()) return dialog;
  const std::string& path = *opts.default_path;
  // For "/home/u/x/report.txt", the start folder "/home/u/x" is set only if that path passes
  // is_granted, which takes the grants lock and may resolve links. The suggested name "report.txt"
  // is set in either case.
  if (path.starts_with('/') && is_granted(grants, path))
    if (auto folder = platform::path_parent(path)) dialog.start_folder = std::string(*folder);
  if (auto name = platform::path_file_name(path)) dialog.file_name = path_text(*name);
  return dialog;
}

std::optional<std::string> local_path(const platform::FileChoice& choice) {
  // A name in another encoding would reach the page, and the grants, as the name of another file.
  if (choice.kind == platform::FileChoice::Kind::path) {
    // A choice given as a path needs only to be valid UTF-8 and is returned unchanged.
    if (!platform::is_utf8(choice.text)) return std::nullopt;
    return choice.text;
  }
  auto url = platform::Url::parse(choice.text);
  if (!url || url->scheme() != "file") return std::nullopt;
  const std::string host = url->host();
  if (!host.empty() && host != "localhost") return std::nullopt;
  // Decoding happens after the URL is parsed, so the checks below see the decoded bytes, including
  // any NUL that "%00" produced.
  std::string path = platform::percent_decode(url->path());
  // A path holding a NUL byte cannot be handed to the system.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos || !platform::is_utf8(path)) return std::nullopt;
  return path;
}

std::vector<std::string> dialog_paths(const std::vector<platform::FileChoice>& choices) {
  std::vector<std::string> paths;
  for (const auto& choice : choices)
    if (auto path = local_path(choice)) paths.push_back(std::move(*path));
  return paths;
}

std::string path_text(std::string_view path) { return platform::utf8_lossy(path); }

void kr_open_dialog(platform::App& app, const std::string& window_label, Grants& grants, const DialogOpts& opts,
                    DialogReply reply) {
  // A single pick comes back as a list of one, so that both kinds of open dialog reply alike.
  const auto kind = opts.multiple ? platform::FileDialogKind::open_files : platform::FileDialogKind::open_file;
  pick(app, kind, build_file_dialog(window_label, opts),
       [&grants, reply = std::move(reply)](platform::DialogChoices choices) mutable {
         // A cancel replies null and grants nothing. A dialog whose choices are all non-local
         // instead replies with an empty array.
         if (!choices) return reply(nullptr);
         const auto picked = dialog_paths(*choices);
         // Granting happens before the reply, so the page can read the files as soon as it
         // receives the paths. A .krsheets file also grants its parent folder.
         grant_opened_all(grants, picked);
         json paths = json::array();
         for (const auto& path : picked) paths.push_back(path_text(path));
         reply(std::move(paths));
       });
}

void kr_save_dialog(platform::App& app, const std::string& window_label, Grants& grants, const DialogOpts& opts,
                    DialogReply reply) {
  pick(app, platform::FileDialogKind::save_file, build_save_dialog(window_label, grants, opts),
       [&grants, reply = std::move(reply)](platform::DialogChoices choices) mutable {
         // A save location that is not a local path replies null, as a cancel does, and grants
         // nothing.
         auto path = single_path(choices);
         if (!path) return reply(nullptr);
         // Only the chosen file is granted, not its folder, even when that file does not exist
         // yet.
         grant_file(grants, *path);
         reply(path_text(*path));
       });
}

void kr_open_folder_dialog(platform::App& app, const std::string& window_label, Grants& grants,
                           const DialogOpts& opts, DialogReply reply) {
  pick(app, platform::FileDialogKind::pick_folder, build_file_dialog(window_label, opts),
       [&grants, reply = std::move(reply)](platform::DialogChoices choices) mutable {
         auto path = single_path(choices);
         if (!path) return reply(nullptr);
         // A folder grant covers everything below the chosen folder, so the page may then list and
         // read inside it.
         grant_dir(grants, *path);
         reply(path_text(*path));
       });
}

}  // namespace korrin_desktop::files
