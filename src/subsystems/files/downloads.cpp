#include "files/downloads.hpp"

#include <glib.h>

#include <filesystem>
#include <memory>

#include "files/file_commands.hpp"
#include "files/grants.hpp"
#include "app/app.hpp"
#include "desktop/dialogs.hpp"
#include "wire/invoke_wire.hpp"
#include "base/runtime.hpp"
#include "protocol/app_scheme.hpp"

namespace korrin_desktop::files {
namespace {

// Where WebKit would save the download on its own: the download folder, else the home folder.
std::filesystem::path proposed_destination(const std::string& suggested_name) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder = downloads ? downloads : g_get_home_dir();
  return folder / (suggested_name.empty() ? std::string("download") : suggested_name);
}

platform::FileDialog save_dialog(const platform::Window& window, const platform::DownloadRequest& request) {
  const auto proposed = proposed_destination(request.suggested_name);
  platform::FileDialog dialog;
  dialog.parent = window.label();
  dialog.title = "Save";
  dialog.file_name = proposed.filename().string();
  if (!proposed.parent_path().empty()) dialog.start_folder = proposed.parent_path().string();
  return dialog;
}

// Main thread. Asks where to save; `saved` gets the granted local path, or none when the person
// cancelled or chose a place without one (which cannot be granted).
void ask_and_grant(platform::App& app, platform::FileDialog dialog,
                   std::move_only_function<void(std::optional<std::string>)> saved) {
  app.component<platform::Dialogs>().save_file_async(
      std::move(dialog), [&app, saved = std::move(saved)](std::optional<platform::FileChoice> chosen) mutable {
        if (!chosen || chosen->kind != platform::FileChoice::Kind::path) return saved(std::nullopt);
        grant_file(app.state().get<Grants>(), chosen->text);
        saved(chosen->text);
      });
}

// Blocking. The bytes of the scheme's answer: its file read whole, or its own body.
std::optional<std::vector<std::uint8_t>> answer_bytes(platform::SchemeAnswer& answer) {
  if (!answer.file) return std::move(answer.body);
  std::vector<std::uint8_t> bytes(answer.file->size);
  if (!platform::wire::read_at(answer.file->fd.get(), bytes.data(), bytes.size(), 0)) return std::nullopt;
  return bytes;
}

// A file of the app's own: the scheme answers it exactly as it would answer the page, so that
// nothing it refuses can be saved, and only a file it serves asks where to save it. The answer's
// open file is what gets copied, whatever happens to the path while the person decides.
void save_own_file(platform::Window& window, const platform::DownloadRequest& request) {
  platform::App& app = window.app();
  auto dialog = save_dialog(window, request);
  platform::Runtime::get().spawn_blocking_and_reply(
      [&app, url = request.url] {
        return std::make_shared<platform::SchemeAnswer>(protocol::app_answer(
            app, platform::SchemeRequest{.method = "GET", .uri = url, .headers = {}, .body = {}}));
      },
      [&app, dialog = std::move(dialog)](std::shared_ptr<platform::SchemeAnswer> answer) mutable {
        if (answer->status != 200) return;
        ask_and_grant(app, std::move(dialog), [answer](std::optional<std::string> target) {
          if (!target) return;
          platform::Runtime::get().spawn_blocking([answer, target = std::move(*target)] {
            // Like a download that fails on the way, a failed copy leaves nothing behind and
            // nobody to tell: the page learns of downloads only through the file it may read.
            if (auto bytes = answer_bytes(*answer)) (void)write_atomic(target, *bytes);
          });
        });
      });
}

}  // namespace

void on_download(platform::Window& window, const platform::DownloadRequest& request,
                 platform::DownloadDecision decide) {
  if (request.own_scheme) return save_own_file(window, request);
  ask_and_grant(window.app(), save_dialog(window, request),
                [decide = std::move(decide)](std::optional<std::string> target) { decide(std::move(target)); });
}

}  // namespace korrin_desktop::files
