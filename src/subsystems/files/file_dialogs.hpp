#pragma once
// The file dialog commands: the person hands files and folders to a page through a native
// dialog, and what was chosen is granted before the reply, so that the page may then read,
// write, stat or list it. Cancelling grants nothing and replies null.
//
// The dispatcher, on the main thread where the dialog commands arrive, reads `opts` and starts
// the dialog there; the reply comes later, from the blocking pool:
//
//   auto opts = read_dialog_opts(*value);
//   if (!opts) return std::unexpected(call.invalid_arg("opts", opts.error()));
//   kr_open_dialog(call.app(), call.window(), grants, *opts, [responder = call.take_responder()](auto result) mutable {
//     send_reply(std::move(responder), std::move(result));  // ["/home/u/a.txt"] or null
//   });

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/grants.hpp"
#include "app/app.hpp"
#include "desktop/dialogs.hpp"

namespace korrin_desktop::files {

// One file-type choice: the label shown and the extensions it lets through, as the page wrote
// them (".txt" and "txt" alike).
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const Filter&) const = default;
};

// The `opts` argument of the three dialog commands.
struct DialogOpts {
  bool multiple = false;                     // the open dialog only
  std::vector<Filter> filters;               // all three, the folder dialog too
  std::optional<std::string> title;          // none: the dialog's default title
  std::optional<std::string> default_path;   // the save dialog only
  bool operator==(const DialogOpts&) const = default;
};

// Reads `opts` from an object with the keys multiple, filters, title and defaultPath (others are
// ignored), or from an array of up to four values in that order. A filter is an object with
// `name` and `extensions`, or an array of exactly those two. The error names the record that
// failed ("struct DialogOpts" or "struct Filter").
[[nodiscard]] std::expected<DialogOpts, std::string> read_dialog_opts(const nlohmann::json& value);
[[nodiscard]] std::expected<Filter, std::string> read_filter(const nlohmann::json& value);

// The dialog modal to the calling window, with the title and the filters of `opts`. Leading
// dots are stripped from each extension, extensions left empty are dropped, and a filter with
// no extension left is not offered.
[[nodiscard]] platform::FileDialog build_file_dialog(const std::string& window_label, const DialogOpts& opts);
// The save dialog: build_file_dialog, plus the file name of `defaultPath` as the suggested name
// and, only when that path is granted, its parent folder as the start folder, so that a page
// learns nothing of folders it was not given.
[[nodiscard]] platform::FileDialog build_save_dialog(const std::string& window_label, Grants& grants,
                                                     const DialogOpts& opts);

// The local path of a choice: a path as it stands, a file URL (host empty or "localhost") as
// its decoded path; none for any other URL and for a path that is not valid UTF-8, which the
// page could reach only under the name of another file.
[[nodiscard]] std::optional<std::string> local_path(const platform::FileChoice& choice);
// The local paths among the choices, in order; the others are dropped.
[[nodiscard]] std::vector<std::string> dialog_paths(const std::vector<platform::FileChoice>& choices);

// A path as the page receives it: UTF-8 text, each invalid byte sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::string_view path);

// The result of a dialog command: null when cancelled; otherwise an array of paths (open), or
// one path (save, folder).
using DialogReply = std::move_only_function<void(std::expected<nlohmann::json, std::string>)>;

// Main thread. Each shows its dialog (after the calling window's earlier dialogs) and returns at
// once, holding no thread while the person decides; `reply` runs on the blocking pool once the
// person has answered and what they chose is granted.
void kr_open_dialog(platform::App& app, const std::string& window_label, Grants& grants, const DialogOpts& opts,
                    DialogReply reply);
void kr_save_dialog(platform::App& app, const std::string& window_label, Grants& grants, const DialogOpts& opts,
                    DialogReply reply);
void kr_open_folder_dialog(platform::App& app, const std::string& window_label, Grants& grants,
                           const DialogOpts& opts, DialogReply reply);

}  // namespace korrin_desktop::files
