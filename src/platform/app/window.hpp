#pragma once
// Web view windows: a GTK window holding one WebKit web view that fills it.
//
//   auto window = platform::WindowBuilder(app, "main", "korrin://localhost/index.html")
//                     .title("Dunmere")
//                     .initialization_script(flags_js)
//                     .inner_size({1440, 900})
//                     .on_navigation([](Window&, const std::string& url) { return url.starts_with("korrin:"); })
//                     .commands_from([](std::string_view uri) { return uri.starts_with("korrin://localhost/"); })
//                     .build();
//
// Windows are created, used and destroyed on the main thread only. A Window object lives until
// its GTK window is destroyed; look windows up by label rather than keeping pointers across
// turns of the main loop.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/window_host.hpp"
#include "base/geometry.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitWebContext WebKitWebContext;

namespace korrin_desktop::platform {

class App;
class Window;

namespace window_event {
struct Moved { PhysicalPosition position; };
struct Resized { PhysicalSize size; };
struct CloseRequested {};
struct Destroyed {};
struct Focused { bool focused; };
}  // namespace window_event

using WindowEvent = std::variant<window_event::Moved, window_event::Resized, window_event::CloseRequested,
                                 window_event::Destroyed, window_event::Focused>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// What a page asked for when it opened a new window.
struct NewWindowRequest {
  std::string url;
};


// A download that a page started: where WebKit would put it, as WebKit names it.
struct DownloadRequest {
  std::string url;
  std::string suggested_name;
  // WebKit's download path cannot fetch the application's own URL schemes. For a URL of one of
  // them WebKit's download has already been stopped, the suggested name is the URL's last path
  // segment, and the handler saves the bytes itself; its decision changes nothing.
  bool own_scheme = false;
};
// Completes a download's decision, once, on the main thread: a path saves the download there,
// none cancels it.
using DownloadDecision = std::function<void(std::optional<std::string> destination)>;

// Whether the page of `window` may go on to `url`, in its main frame or in one of its frames.
using NavigationHandler = std::function<bool(Window& window, const std::string& url)>;
// Whether the document at `uri`, shown in a window's main frame, may call commands.
using DocumentRule = std::function<bool(std::string_view uri)>;
class WindowBuilder;
// Answers a page's request for a new window: none refuses it (window.open returns null), a
// builder makes the new window, whose web view is then related to the opener's so that the
// opener keeps a handle on it. The page's requested size and position are applied before the
// window is first shown.
using NewWindowHandler = std::function<std::optional<WindowBuilder>(Window& opener, const NewWindowRequest&)>;
using ShownHandler = std::function<void(Window&)>;
// Called when the page's document title changes and when its main-frame address does, with the
// document's title (empty when it has none).
using TitleHandler = std::function<void(Window&, const std::string& title)>;
// May decide at once or later (after a dialog, say); a handler that never decides leaves the
// download waiting.
using DownloadHandler = std::function<void(Window&, const DownloadRequest&, DownloadDecision decide)>;

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  std::vector<std::string> init_scripts;  // main frame only, before any page script
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool maximized = false;
  bool centered = false;
  bool resizable = true;
  bool visible = true;
  std::optional<std::string> parent;  // label of the window this one stays above
  // Which main-frame documents' invoke calls reach the commands; none when empty.
  DocumentRule command_documents;
  WebKitWebView* related_view = nullptr;  // set by the application layer for pages' new windows
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  TitleHandler on_title_changed;
  DownloadHandler on_download;
  ShownHandler on_shown;
};

// Routes the downloads of every web view of `context` to their window's download handler.
void connect_downloads(WebKitWebContext* context);

class WindowBuilder {
 public:
  WindowBuilder(WindowHost& host, std::string label, std::string url);

  WindowBuilder& title(std::string title);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& inner_size(LogicalSize size);
  WindowBuilder& min_inner_size(LogicalSize size);
  WindowBuilder& position(LogicalPosition position);
  WindowBuilder& maximized(bool maximized);
  WindowBuilder& center();
  WindowBuilder& resizable(bool resizable);
  WindowBuilder& visible(bool visible);
  WindowBuilder& parent(std::string label);
  WindowBuilder& on_navigation(NavigationHandler handler);
  WindowBuilder& on_new_window(NewWindowHandler handler);
  WindowBuilder& on_document_title_changed(TitleHandler handler);
  WindowBuilder& on_download(DownloadHandler handler);
  // Runs once, just before the window is first shown, with the requested size and position in place.
  WindowBuilder& on_shown(ShownHandler handler);
  // Lets the documents that `rule` accepts call commands, judged on the URI of the web view's
  // current main-frame document for every call. Without a rule no call of the window's pages
  // reaches the commands: they are refused as unknown.
  WindowBuilder& commands_from(DocumentRule rule);

  // Creates and shows the window; fails when the label is taken or the URL is empty.
  [[nodiscard]] std::expected<Window*, std::string> build();

 private:
  friend struct WindowSignals;
  WindowHost& host_;
  WindowSettings settings_;
};

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] GtkWindow* gtk_window() const { return window_; }
  [[nodiscard]] WebKitWebView* webview() const { return webview_; }
  [[nodiscard]] App& app() const;
  // The window that holds `view`, or nullptr.
  [[nodiscard]] static Window* of_webview(WebKitWebView* view);
  [[nodiscard]] const WindowSettings& settings() const { return settings_; }
  // Whether any of the window's documents may ever call commands.
  [[nodiscard]] bool takes_commands() const { return static_cast<bool>(settings_.command_documents); }
  // Whether the current main-frame document may call commands: decided whenever the web view's
  // URI changes, so that each call costs only this read.
  [[nodiscard]] bool accepts_commands() const { return document_accepted_; }

  void on_event(WindowEventHandler handler);
  // Runs `script` in the page's main frame; the result is dropped.
  void eval(const std::string& script);
  // Runs `fn` with the platform web view on a later turn of the main loop.
  void with_webview(std::function<void(WebKitWebView*)> fn);

  [[nodiscard]] std::string title() const;
  void set_title(const std::string& title);
  [[nodiscard]] double scale_factor() const;
  [[nodiscard]] PhysicalSize inner_size() const;
  [[nodiscard]] PhysicalSize outer_size() const;
  [[nodiscard]] PhysicalPosition outer_position() const;
  // The position a page asked for its new window, before GTK kept the window on screen.
  [[nodiscard]] std::optional<PhysicalPosition> requested_position() const { return requested_position_; }
  [[nodiscard]] bool is_maximized() const { return maximized_; }
  [[nodiscard]] bool is_minimized() const { return minimized_; }
  [[nodiscard]] bool is_fullscreen() const { return fullscreen_; }
  [[nodiscard]] bool is_focused() const;
  [[nodiscard]] bool is_visible() const;
  [[nodiscard]] bool is_decorated() const;

  void set_inner_size(PhysicalSize size);
  void set_outer_position(PhysicalPosition position);
  void set_decorations(bool decorated);
  void set_fullscreen(bool on);
  void maximize();
  void unminimize();
  void show();
  void hide();
  void set_focus();
  // Asks the window to close, as the person's close button does: close requested, then destroyed.
  void close();

 private:
  friend class WindowBuilder;
  friend struct WindowSignals;
  Window(WindowHost& host, WindowSettings settings);
  void emit(const WindowEvent& event);
  void configure_changed();
  void first_show();
  void judge_document();

  WindowHost& host_;
  const std::string label_;
  WindowSettings settings_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  std::vector<WindowEventHandler> handlers_;
  std::optional<PhysicalPosition> requested_position_;
  PhysicalPosition last_position_;
  PhysicalSize last_size_;
  bool maximized_ = false;
  bool minimized_ = false;
  bool fullscreen_ = false;
  bool document_accepted_ = false;
};

}  // namespace korrin_desktop::platform
