#include "files/downloads.hpp"

#include <glib.h>

#include <filesystem>

#include "files/grants.hpp"
#include "platform/app.hpp"
#include "platform/dialogs.hpp"

namespace korrin_desktop::files {
namespace {

// Where WebKit would save the download on its own: the download folder, else the home folder.
std::filesystem::path proposed_destination(const std::string& suggested_name) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder = downloads ? downloads : g_get_home_dir();
  return folder / (suggested_name.empty() ? std::string("download") : suggested_name);
}

}  // namespace

void on_download(platform::Window& window, const platform::DownloadRequest& request,
                 platform::DownloadDecision decide) {
  const auto proposed = proposed_destination(request.suggested_name);
  platform::FileDialog dialog;
  dialog.parent = window.label();
  dialog.title = "Save";
  dialog.file_name = proposed.filename().string();
  if (!proposed.parent_path().empty()) dialog.start_folder = proposed.parent_path().string();
  platform::App& app = window.app();
  app.component<platform::Dialogs>().save_file_async(
      std::move(dialog), [&app, decide = std::move(decide)](std::optional<platform::FileChoice> chosen) {
        // A place without a local path cannot be granted, so it is treated as a cancel.
        if (!chosen || chosen->kind != platform::FileChoice::Kind::path) return decide(std::nullopt);
        grant_file(app.state().get<Grants>(), chosen->text);
        decide(chosen->text);
      });
}

}  // namespace korrin_desktop::files
