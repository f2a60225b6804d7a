#pragma once
// Downloads that a page starts ask the person where to save them; the chosen file is granted.
// A download of one of the app's own files (a korrin:// link with a download attribute), which
// WebKit cannot fetch, is answered by the app scheme and copied to the chosen file by the shell.

#include "app/window.hpp"

namespace korrin_desktop::files {

// Main thread. Shows a save dialog titled "Save", modal to the page's window, proposing the
// download's name in the person's download folder; decides once the person has answered. An own
// file that the scheme would not serve (refused, missing, unreadable) shows no dialog.
void on_download(platform::Window& window, const platform::DownloadRequest& request,
                 platform::DownloadDecision decide);

}  // namespace korrin_desktop::files
