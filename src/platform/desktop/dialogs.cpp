/*
 * Shows GTK native file choosers for opening files, saving a file and picking a folder, one at a
 * time per parent window. Dialogs::show queues each request under its parent window's label and
 * presents at once only when nothing is waiting for that label. present builds and shows the
 * chooser, and passes a heap-held OpenDialog to its response signal. on_response collects the
 * chosen files, destroys the chooser, answers the caller and calls next. next presents the label's
 * following request, or drops the label once its queue is empty. Extensions become
 * case-insensitive glob patterns for the chooser's filters.
 */
#include "desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "app/app.hpp"
#include "base/main_thread.hpp"
#include "base/or_default.hpp"
#include "app/window.hpp"

namespace korrin_desktop::platform {
namespace {

// A dialog on screen: what the response handler needs once the person has closed it.
struct OpenDialog {
  Dialogs* owner = nullptr;
  std::string window;  // the key of the queue it came from
  DialogDone done;
};

GtkFileChooserAction action_of(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::save_file:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogKind::pick_folder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    // Any other kind, open_files included, opens files; whether several may be picked is set
    // separately in present.
    default:
      return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

const char* accept_label(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::save_file:
      return "_Save";
    case FileDialogKind::pick_folder:
      return "_Select";
    default:
      return "_Open";
  }
}

// Glob characters in an extension must match themselves, so each goes into a class of its own.
void append_pattern_char(std::string& pattern, gunichar c) {
  char lower[8] = {}, upper[8] = {};
  g_unichar_to_utf8(g_unichar_tolower(c), lower);
  g_unichar_to_utf8(g_unichar_toupper(c), upper);
  // A character with two distinct cases becomes a two-member class: "png" gives "*.[pP][nN][gG]".
  if (std::string_view(lower) != upper) {
    pattern += std::string("[") + lower + upper + "]";
  } else if (c == '*' || c == '?' || c == '[') {
    pattern += std::string("[") + lower + "]";
  } else {
    pattern += lower;
  }
}

// The window's handles exist only once it is realised; a dialog parented to a window that has
// none would come up detached anyway, so it gets no parent.
GtkWindow* parent_window(App* app, const std::optional<std::string>& label) {
  if (!app || !label) return nullptr;
  Window* window = app->get_window(*label);
  if (!window || !window->gtk_window()) return nullptr;
  if (!gtk_widget_get_realized(GTK_WIDGET(window->gtk_window()))) return nullptr;
  return window->gtk_window();
}

FileChoice choice_of(GFile* file) {
  // A file with a local path is reported by that path; one without is reported by its URI.
  if (char* path = g_file_get_path(file)) {
    FileChoice choice = FileChoice::of_path(path);
    g_free(path);
    return choice;
  }
  char* uri = g_file_get_uri(file);
  FileChoice choice = FileChoice::of_url(or_default(uri, ""));
  g_free(uri);
  return choice;
}

std::vector<FileChoice> chosen_files(GtkFileChooser* chooser) {
  std::vector<FileChoice> chosen;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item; item = item->next) chosen.push_back(choice_of(G_FILE(item->data)));
  g_slist_free_full(files, g_object_unref);
  return chosen;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    // A filter with no extensions would match nothing, so it is left out.
    if (filter.extensions.empty()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

std::optional<FileChoice> single(DialogChoices choices) {
  // Cancelled or empty choices give no choice; otherwise only the first location is kept.
  if (!choices || choices->empty()) return std::nullopt;
  return std::move(choices->front());
}

}  // namespace

std::string_view default_dialog_title(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::save_file:
      return "Save File";
    case FileDialogKind::pick_folder:
      return "Select Folder";
    default:
      return "Open File";
  }
}

std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  const std::string text(extension);
  // Text that is not valid UTF-8 cannot be walked character by character, so it is appended as it
  // is, without case folding.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return pattern + text;
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) append_pattern_char(pattern, g_utf8_get_char(p));
  return pattern;
}

void Dialogs::show(FileDialogKind kind, FileDialog dialog, DialogDone done) {
  assert_main_thread();
  // Dialogs with no parent all share the empty key, so they wait on one another.
  const std::string window = dialog.parent.value_or("");
  // A key that is present means a dialog for this window is on screen, so the request waits its
  // turn.
  if (auto it = waiting_.find(window); it != waiting_.end()) {
    it->second.push_back(Asked{kind, std::move(dialog), std::move(done)});
    return;
  }
  // The empty queue marks the key busy before presenting, so requests made in the meantime line up
  // behind this one.
  waiting_[window];
  present(Asked{kind, std::move(dialog), std::move(done)});
}

void Dialogs::present(Asked asked) {
  const FileDialog& dialog = asked.dialog;
  const std::string window = dialog.parent.value_or("");
  // The page that asked went with its window; nobody is left to answer for.
  if (dialog.parent && app_ && !app_->get_window(*dialog.parent)) {
    asked.done(std::nullopt);
    // The request is answered as cancelled without building a chooser, and the queue moves on.
    return next(window);
  }
  const std::string title(dialog.title ? *dialog.title : default_dialog_title(asked.kind));
  GtkWindow* parent = parent_window(app_, dialog.parent);
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action_of(asked.kind), accept_label(asked.kind), "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Only open_files allows several files; a save asks before replacing an existing file.
  gtk_file_chooser_set_select_multiple(chooser, asked.kind == FileDialogKind::open_files);
  if (asked.kind == FileDialogKind::save_file) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, dialog.filters);
  if (dialog.start_folder) gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
  if (dialog.file_name && asked.kind == FileDialogKind::save_file)
    gtk_file_chooser_set_current_name(chooser, dialog.file_name->c_str());
  // Held by the response signal's data until on_response adopts it into a unique_ptr.
  auto* open = new OpenDialog{this, window, std::move(asked.done)};
  g_signal_connect(native, "response", G_CALLBACK(on_response), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void Dialogs::on_response(void* dialog, int response, void* data) {
  auto* native = static_cast<GtkNativeDialog*>(dialog);
  std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
  DialogChoices choices;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto files = chosen_files(GTK_FILE_CHOOSER(native));
    // Callers are promised at least one location when the dialog is accepted, so an accepted
    // dialog that names none counts as cancelled.
    if (!files.empty()) choices = std::move(files);
  }
  // Disconnected before destroying, so that no later response emission reaches the OpenDialog,
  // which is freed when this function returns.
  g_signal_handlers_disconnect_by_data(native, data);
  gtk_native_dialog_destroy(native);
  g_object_unref(native);
  // The caller is answered while the key is still queued, so a dialog it asks for here waits
  // behind the others for the same window; next then presents the following one.
  open->done(std::move(choices));
  open->owner->next(open->window);
}

void Dialogs::next(const std::string& window) {
  auto it = waiting_.find(window);
  if (it == waiting_.end()) return;
  if (it->second.empty()) {
    waiting_.erase(it);
    return;
  }
  Asked asked = std::move(it->second.front());
  it->second.pop_front();
  present(std::move(asked));
}

// A save picks one location, so the choices are reduced to their first.
void Dialogs::save_file_async(FileDialog dialog, std::move_only_function<void(std::optional<FileChoice>)> done) {
  show(FileDialogKind::save_file, std::move(dialog),
       [done = std::move(done)](DialogChoices choices) mutable { done(single(std::move(choices))); });
}

}  // namespace korrin_desktop::platform
