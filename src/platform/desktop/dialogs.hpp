#pragma once
// The dialog component: the desktop's native file chooser (the desktop portal where one serves,
// else a GTK dialog), modal to a window of the application. Plain options go in, the chosen
// locations come out, or none when the person cancels. Nothing waits for the person: the answer
// arrives in a callback on the main thread, so a page that asks for hundreds of dialogs holds no
// thread. The dialogs of one window come one after the other, each once the one before has been
// answered.
//
//   auto& dialogs = app.component<platform::Dialogs>();
//   platform::FileDialog dialog{.parent = "main", .filters = {{"Text", {"txt", "md"}}}};
//   dialogs.show(platform::FileDialogKind::open_files, dialog, [](platform::DialogChoices chosen) {
//     if (chosen) for (const auto& file : *chosen) use(file);
//   });
//
//   dialogs.save_file_async({.parent = window.label(), .title = "Save", .file_name = "report.pdf"},
//                           [](std::optional<platform::FileChoice> target) { ... });

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/component.hpp"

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

  // Main thread. Shows the dialog, or queues it behind the dialog of the same window that is
  // on screen, and returns at once; `done` runs later on the main thread, exactly once, when the
  // person confirms or cancels. The save dialog asks before it accepts a file that exists. A
  // queued dialog whose window has closed meanwhile counts as cancelled.
  void show(FileDialogKind kind, FileDialog dialog, DialogDone done);

  // The save dialog, with its single choice.
  void save_file_async(FileDialog dialog, std::move_only_function<void(std::optional<FileChoice>)> done);

 private:
  struct Asked {
    FileDialogKind kind;
    FileDialog dialog;
    DialogDone done;
  };

  static void on_response(void* native, int response, void* data);
  void present(Asked asked);
  // Called once a window's dialog has been answered: shows the next one it asked for.
  void next(const std::string& window);

  App* app_ = nullptr;  // set in start(); without it dialogs have no parent
  // Per window label ("" for dialogs without a parent) that has a dialog on screen: the ones it
  // asked for since, in order. Main thread only.
  std::map<std::string, std::deque<Asked>> waiting_;
};

}  // namespace korrin_desktop::platform
