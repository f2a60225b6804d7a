#pragma once
// The shell's own names, in one place for the shell and the web-process extension alike: the
// scheme and origin of the app's pages, the window labels, the messages between a web view and
// its web process, and the files the shell keeps in the person's folders. Standard library only,
// since the extension includes it by bare name.
//
//   if (origin == platform::kAppOrigin) ...                  // the app's own document
//   app.get_window(std::string(platform::kMainLabel));
//   data_folder / platform::kGrantsFileName;

#include <string_view>

namespace korrin_desktop::platform {

// The app's pages: korrin://localhost/..., and nothing else of that scheme.
inline constexpr std::string_view kAppScheme = "korrin";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "korrin://localhost";

// Window labels: the hub, the sign-in window, suite windows ("app-ID-N") and the windows a page
// opened with window.open ("popup-N").
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kAccountLabel = "account";
inline constexpr std::string_view kAppLabelPrefix = "app-";
inline constexpr std::string_view kPopupLabelPrefix = "popup-";

// The page-side invoke function, a property of the main frame's window object.
inline constexpr std::string_view kInvokeFunction = "__ipcInvoke";

// User messages between a web view and the extension in its web process: the page's request for
// its invoke socket, and the shell's word that a page was opened for a window.open whose pages
// reach no command.
inline constexpr std::string_view kConnectMessage = "korrin-connect";
inline constexpr std::string_view kClosedPageMessage = "korrin-closed-page";

// Files in the application's data folder.
inline constexpr std::string_view kGrantsFileName = "grants.json";
inline constexpr std::string_view kPlacesFileName = "places.json";
inline constexpr std::string_view kUpdatesFileName = "updates.json";
// Files in the application's config folder.
inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
// The app's own settings, beside its web root.
inline constexpr std::string_view kShellConfigFileName = "shell.json";

}  // namespace korrin_desktop::platform
