#pragma once
// The dialog component: the desktop's native file chooser (the desktop portal where one serves,
// else a GTK dialog), modal to a window of the application. Plain options go in, the chosen
// locations come out, or none when the person cancels.
//
// From a thread that may wait (the blocking pool):
//
//   auto& dialogs = app.component<platform::Dialogs>();
//   platform::FileDialog dialog{.parent = "main", .filters = {{"Text", {"txt", "md"}}}};
//   if (auto chosen = dialogs.pick_files(dialog)) for (const auto& file : *chosen) use(file);
//
// From the main thread, without waiting (a download handler, say):
//
//   dialogs.save_file_async({.parent = window.label(), .title = "Save", .file_name = "report.pdf"},
//                           [](std::optional<platform::FileChoice> target) { ... });

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/component.hpp"

namespace korrin_desktop::platform {

// One file-type choice of a dialog: the label shown and the extensions it lets through, without
// a leading dot. Extensions match whatever their case.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

// What a dialog shows; every member is optional.
struct FileDialog {
  std::optional<std::string> parent;  // label of the window the dialog is modal to
  std::optional<std::string> title;   // none: the default title of the dialog's kind
  std::vector<FileFilter> filters;    // offered in order; the first one is selected
  std::optional<std::string> start_folder;
  std::optional<std::string> file_name;  // suggested name; used by the save dialog only
  bool operator==(const FileDialog&) const = default;
};

// One chosen location: a local path (bytes as the system gives them) or, for a location that
// has no local path such as a remote share, its URL.
struct FileChoice {
  enum class Kind { path, url };
  Kind kind = Kind::path;
  std::string text;

  [[nodiscard]] static FileChoice of_path(std::string path) { return {Kind::path, std::move(path)}; }
  [[nodiscard]] static FileChoice of_url(std::string url) { return {Kind::url, std::move(url)}; }
  bool operator==(const FileChoice&) const = default;
};

enum class FileDialogKind { open_file, open_files, save_file, pick_folder };

// "Open File", "Save File" or "Select Folder".
[[nodiscard]] std::string_view default_dialog_title(FileDialogKind kind);

// The file-name pattern of an extension that matches it in any case: "md" gives "*.[mM][dD]".
[[nodiscard]] std::string extension_pattern(std::string_view extension);

// None when the person cancelled or closed the dialog; otherwise at least one location.
using DialogChoices = std::optional<std::vector<FileChoice>>;
using DialogDone = std::move_only_function<void(DialogChoices)>;

class Dialogs final : public Component {
 public:
  [[nodiscard]] std::string_view name() const override { return "dialog"; }
  void start(App& app) override { app_ = &app; }

  // Main thread. Shows the dialog and returns at once; `done` runs later on the main thread,
  // exactly once, when the person confirms or cancels. The save dialog asks before it accepts
  // a file that exists.
  void show(FileDialogKind kind, FileDialog dialog, DialogDone done);

  // Main thread, without waiting: the save dialog for callers that run on the main loop.
  void save_file_async(FileDialog dialog, std::move_only_function<void(std::optional<FileChoice>)> done);

  // Blocking: each waits until the person closes the dialog, with no time limit, while the
  // dialog runs on the main loop. Never on the main thread, whose loop the dialog needs: callers
  // there use show() or save_file_async(). A dialog that cannot be shown because the
  // application is ending counts as cancelled.
  [[nodiscard]] std::optional<FileChoice> pick_file(FileDialog dialog);
  [[nodiscard]] DialogChoices pick_files(FileDialog dialog);
  [[nodiscard]] std::optional<FileChoice> save_file(FileDialog dialog);
  [[nodiscard]] std::optional<FileChoice> pick_folder(FileDialog dialog);

 private:
  [[nodiscard]] DialogChoices wait(FileDialogKind kind, FileDialog dialog);

  App* app_ = nullptr;  // set in start(); without it dialogs have no parent
};

}  // namespace korrin_desktop::platform
