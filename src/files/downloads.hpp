#pragma once
// Downloads that a page starts ask the person where to save them; the chosen file is granted.

#include "platform/window.hpp"

namespace korrin_desktop::files {

// Main thread. Shows a save dialog titled "Save", modal to the page's window, proposing the
// download's name in the person's download folder; decides once the person has answered.
void on_download(platform::Window& window, const platform::DownloadRequest& request,
                 platform::DownloadDecision decide);

}  // namespace korrin_desktop::files
