#include "app/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "app/invoke.hpp"
#include "base/main_thread.hpp"
#include "base/log.hpp"
#include "base/or_default.hpp"

namespace korrin_desktop::platform {
namespace {

std::optional<InvokeCaller> invoke_caller(WebKitWebView* view) {
  const Window* window = Window::of_webview(view);
  if (window == nullptr) return std::nullopt;
  return InvokeCaller{.label = window->label(), .accepts_commands = window->accepts_commands()};
}

}  // namespace

struct WindowSignals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->emit(window_event::CloseRequested{});
    return FALSE;
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->emit(window_event::Destroyed{});
    // The web view is disposed after this signal and may still emit; nothing may reach the freed Window.
    g_signal_handlers_disconnect_by_data(window->webview_, window);
    g_signal_handlers_disconnect_by_data(window->window_, window);
    g_object_set_data(G_OBJECT(window->webview_), "korrin-window", nullptr);
    window->webview_ = nullptr;
    // Deleting the Window now is safe: GTK touches no more of our data for this widget.
    window->host_.remove_window(window);
  }

  static gboolean configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
    static_cast<Window*>(data)->configure_changed();
    return FALSE;
  }

  static gboolean window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const auto state = event->new_window_state;
    window->maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window->minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->emit(window_event::Focused{true});
    return FALSE;
  }

  static gboolean focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->emit(window_event::Focused{false});
    return FALSE;
  }

  static void title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->settings_.on_title_changed) return;
    const char* title = webkit_web_view_get_title(view);
    window->settings_.on_title_changed(*window, or_default(title, ""));
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* window = static_cast<Window*>(data);
    // New windows are decided where WebKit asks for the web view ("create"), which both
    // window.open and links with a target reach.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = or_default(webkit_uri_request_get_uri(request), "");
    const bool allow = !window->settings_.on_navigation || window->settings_.on_navigation(*window, url);
    if (allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* handler = static_cast<DownloadHandler*>(data);
    Window* window = Window::of_webview(webkit_download_get_web_view(download));
    if (window == nullptr || !*handler) {
      webkit_download_cancel(download);
      return TRUE;
    }
    const DownloadRequest request{
        .url = or_default(webkit_uri_request_get_uri(webkit_download_get_request(download)), ""),
        .suggested_name = or_default(suggested, ""),
    };
    // WebKit holds the download until a destination is set, so the answer may come later; the
    // reference keeps the download alive until then.
    g_object_ref(download);
    auto decided = std::make_shared<bool>(false);
    (*handler)(*window, request, [download, decided](std::optional<std::string> destination) {
      if (std::exchange(*decided, true)) return;
      gchar* uri = destination ? g_filename_to_uri(destination->c_str(), nullptr, nullptr) : nullptr;
      if (uri != nullptr) {
        webkit_download_set_allow_overwrite(download, TRUE);  // the save dialog asked already
        webkit_download_set_destination(download, uri);
        g_free(uri);
      } else {
        webkit_download_cancel(download);
      }
      g_object_unref(download);
    });
    return TRUE;
  }

  static void free_download_handler(gpointer data, GClosure*) { delete static_cast<DownloadHandler*>(data); }

  // What WebKit would suggest for a download without a response to name it: the URL's last path
  // segment, decoded, or none when that is empty or decodes to something no file can be called.
  static std::string last_segment_name(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (uri == nullptr) return "";
    const std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    const std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    char* decoded = g_uri_unescape_string(segment.c_str(), "/");
    if (decoded == nullptr) return "";
    char* valid = g_utf8_make_valid(decoded, -1);
    g_free(decoded);
    std::string name = valid;
    g_free(valid);
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) return "";
    return name;
  }

  static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    Window* window = Window::of_webview(webkit_download_get_web_view(download));
    const std::string url = or_default(webkit_uri_request_get_uri(webkit_download_get_request(download)), "");
    if (window != nullptr && window->host_.owns_scheme_of(url)) {
      // WebKit would only fail it ("The URL can't be shown"); the handler fetches it instead.
      webkit_download_cancel(download);
      if (window->settings_.on_download)
        window->settings_.on_download(*window, {.url = url, .suggested_name = last_segment_name(url), .own_scheme = true},
                                      [](std::optional<std::string>) {});
      return;
    }
    auto* handler = new DownloadHandler(window ? window->settings_.on_download : DownloadHandler{});
    g_signal_connect_data(download, "decide-destination", G_CALLBACK(decide_destination), handler,
                          free_download_handler, GConnectFlags{});
    g_signal_connect(download, "failed", G_CALLBACK(download_failed), nullptr);
  }

  // The page learns of a download only through the file it may read, so a download that breaks
  // on the way is told to the log. One the person or the shell cancelled is no failure.
  static void download_failed(WebKitDownload* download, GError* error, gpointer) {
    if (error == nullptr || g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
      return;
    const char* destination = webkit_download_get_destination(download);
    log_warning("cannot save the download " + std::string(destination ? destination : "(no destination)") + ": " +
                error->message);
  }

  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->settings_.on_new_window) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const NewWindowRequest asked{or_default(webkit_uri_request_get_uri(request), "")};
    auto builder = window->settings_.on_new_window(*window, asked);
    if (!builder) return nullptr;
    builder->settings_.related_view = view;
    builder->settings_.visible = false;  // shown on "ready-to-show", once the page's features are known
    auto built = builder->build();
    if (!built) return nullptr;
    WebKitWebView* created = (*built)->webview_;
    if (!(*built)->takes_commands()) {
      // Told through the opener's page, which already lives in the web process that will hold
      // the new page, before the new page's first document is loaded.
      GVariant* id = g_variant_new("(t)", static_cast<guint64>(webkit_web_view_get_page_id(created)));
      webkit_web_view_send_message_to_page(view, webkit_user_message_new(kClosedPageMessage.data(), id), nullptr, nullptr,
                                           nullptr);
    }
    return GTK_WIDGET(created);
  }

  // The page's window features (size, position) are known only now.
  static void ready_to_show(WebKitWebView* view, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    if (geometry.width > 0 && geometry.height > 0) gtk_window_resize(window->window_, geometry.width, geometry.height);
    // GTK would pull a position off every monitor back onto the screen by itself; the position
    // is kept as asked, for the window's own placement rule to judge.
    if (geometry.x != 0 || geometry.y != 0) {
      const double scale = window->scale_factor();
      window->requested_position_ = PhysicalPosition{static_cast<std::int32_t>(std::lround(geometry.x * scale)),
                                                     static_cast<std::int32_t>(std::lround(geometry.y * scale))};
      gtk_window_move(window->window_, geometry.x, geometry.y);
    }
    window->first_show();
  }

  // WebKit's URI of the main frame changes when a navigation starts, is redirected, commits or
  // fails, and on same-document moves, which keep the origin: the document that is current or
  // about to be is always judged, and a call never waits for its verdict.
  // The title handler hears of the new address too: what a title means may depend on whose
  // document shows it.
  static void uri_changed(WebKitWebView* view, GParamSpec* spec, gpointer data) {
    static_cast<Window*>(data)->judge_document();
    title_changed(view, spec, data);
  }

  // The page asked to close its window (window.close() in a window that a script opened).
  static void page_close(WebKitWebView*, gpointer data) { static_cast<Window*>(data)->close(); }
};

WindowBuilder::WindowBuilder(WindowHost& host, std::string label, std::string url) : host_(host) {
  settings_.label = std::move(label);
  settings_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  settings_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  settings_.init_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(LogicalSize size) {
  settings_.inner_size = size;
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(LogicalSize size) {
  settings_.min_inner_size = size;
  return *this;
}
WindowBuilder& WindowBuilder::position(LogicalPosition position) {
  settings_.position = position;
  return *this;
}
WindowBuilder& WindowBuilder::maximized(bool maximized) {
  settings_.maximized = maximized;
  return *this;
}
WindowBuilder& WindowBuilder::center() {
  settings_.centered = true;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool resizable) {
  settings_.resizable = resizable;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
  settings_.visible = visible;
  return *this;
}
WindowBuilder& WindowBuilder::parent(std::string label) {
  settings_.parent = std::move(label);
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
  settings_.on_navigation = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
  settings_.on_new_window = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_document_title_changed(TitleHandler handler) {
  settings_.on_title_changed = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_download(DownloadHandler handler) {
  settings_.on_download = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_shown(ShownHandler handler) {
  settings_.on_shown = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::commands_from(DocumentRule rule) {
  settings_.command_documents = std::move(rule);
  return *this;
}

std::expected<Window*, std::string> WindowBuilder::build() {
  assert_main_thread();
  if (host_.get_window(settings_.label) != nullptr)
    return std::unexpected("a window with label `" + settings_.label + "` already exists");
  if (settings_.url.empty()) return std::unexpected(std::string("window URL is empty"));
  if (host_.web_context() == nullptr) return std::unexpected(std::string("the application has not started"));
  auto owned = std::unique_ptr<Window>(new Window(host_, std::move(settings_)));
  Window* window = owned.get();
  host_.add_window(std::move(owned));
  host_.window_created(*window);
  if (window->settings_.visible) window->first_show();
  // A page's new window loads what the page asked for by itself, once WebKit has the web view.
  if (window->settings_.related_view == nullptr) webkit_web_view_load_uri(window->webview_, window->settings_.url.c_str());
  return window;
}

Window::Window(WindowHost& host, WindowSettings settings)
    : host_(host), label_(settings.label), settings_(std::move(settings)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, settings_.title.c_str());
  gtk_window_set_resizable(window_, settings_.resizable);
  if (settings_.inner_size)
    gtk_window_set_default_size(window_, static_cast<int>(std::lround(settings_.inner_size->width)),
                                static_cast<int>(std::lround(settings_.inner_size->height)));
  if (settings_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(settings_.min_inner_size->width));
    hints.min_height = static_cast<int>(std::lround(settings_.min_inner_size->height));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (settings_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (settings_.position)
    gtk_window_move(window_, static_cast<int>(std::lround(settings_.position->x)),
                    static_cast<int>(std::lround(settings_.position->y)));
  if (settings_.parent)
    if (Window* parent = host_.get_window(*settings_.parent)) gtk_window_set_transient_for(window_, parent->window_);
  if (settings_.maximized) gtk_window_maximize(window_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : settings_.init_scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  // A related web view shares its opener's web process, which window.open's handle needs.
  webview_ = settings_.related_view
                 ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", settings_.related_view,
                                                "user-content-manager", content, nullptr))
                 : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.web_context(),
                                                "user-content-manager", content, nullptr));
  g_object_unref(content);
#ifdef KORRIN_DEVELOPER_TOOLS
  // A Debug build is what a web developer runs while building an app: the inspector is a
  // right-click away.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(webview_), TRUE);
#endif
  g_object_set_data(G_OBJECT(webview_), "korrin-window", this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  // GTK gives a window that cannot be resized its content's own request and ignores the default
  // size, so the web view asks for the inner size itself.
  if (!settings_.resizable && settings_.inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(webview_), static_cast<int>(std::lround(settings_.inner_size->width)),
                                static_cast<int>(std::lround(settings_.inner_size->height)));

  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowSignals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowSignals::destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(WindowSignals::configure_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WindowSignals::window_state_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(WindowSignals::focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(WindowSignals::focus_out), this);
  g_signal_connect(webview_, "notify::title", G_CALLBACK(WindowSignals::title_changed), this);
  g_signal_connect(webview_, "notify::uri", G_CALLBACK(WindowSignals::uri_changed), this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), this);
  g_signal_connect(webview_, "create", G_CALLBACK(WindowSignals::create), this);
  g_signal_connect(webview_, "ready-to-show", G_CALLBACK(WindowSignals::ready_to_show), this);
  g_signal_connect(webview_, "close", G_CALLBACK(WindowSignals::page_close), this);
  connect_invoke(webview_, {.caller = &invoke_caller, .commands = &host_.commands(), .app = &app()});
}

void Window::judge_document() {
  const char* uri = webview_ ? webkit_web_view_get_uri(webview_) : nullptr;
  document_accepted_ = uri != nullptr && settings_.command_documents && settings_.command_documents(uri);
}

void connect_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(WindowSignals::download_started), nullptr);
}

Window* Window::of_webview(WebKitWebView* view) {
  return view ? static_cast<Window*>(g_object_get_data(G_OBJECT(view), "korrin-window")) : nullptr;
}

void Window::emit(const WindowEvent& event) {
  // Handlers may add handlers; iterate over what was there when the event arrived.
  const auto count = handlers_.size();
  for (std::size_t i = 0; i < count; ++i) handlers_[i](*this, event);
}

void Window::configure_changed() {
  const auto position = outer_position();
  const auto size = inner_size();
  if (position != last_position_) {
    last_position_ = position;
    emit(window_event::Moved{position});
  }
  if (size != last_size_) {
    last_size_ = size;
    emit(window_event::Resized{size});
  }
}

// The handler sees the size and position asked for, before GTK keeps the window on screen by
// itself, so that its own placement rule decides.
void Window::first_show() {
  if (auto shown = std::exchange(settings_.on_shown, nullptr)) shown(*this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void Window::on_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }

void Window::eval(const std::string& script) {
  assert_main_thread();
  if (webview_ == nullptr) return;
  webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::with_webview(std::function<void(WebKitWebView*)> fn) {
  run_on_main([&host = host_, label = label_, fn = std::move(fn)] {
    if (Window* w = host.get_window(label); w && w->webview_) fn(w->webview_);
  });
}

std::string Window::title() const { return or_default(gtk_window_get_title(window_), ""); }

void Window::set_title(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }

double Window::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

PhysicalSize Window::inner_size() const {
  int w = 0;
  int h = 0;
  gtk_window_get_size(window_, &w, &h);
  const double s = scale_factor();
  return {static_cast<std::uint32_t>(std::max(0L, std::lround(w * s))),
          static_cast<std::uint32_t>(std::max(0L, std::lround(h * s)))};
}

PhysicalSize Window::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return inner_size();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const double s = scale_factor();
  return {static_cast<std::uint32_t>(std::lround(frame.width * s)),
          static_cast<std::uint32_t>(std::lround(frame.height * s))};
}

PhysicalPosition Window::outer_position() const {
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_, &x, &y);
  const double s = scale_factor();
  return {static_cast<std::int32_t>(std::lround(x * s)), static_cast<std::int32_t>(std::lround(y * s))};
}

bool Window::is_focused() const { return gtk_window_is_active(window_); }
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool Window::is_decorated() const { return gtk_window_get_decorated(window_); }

void Window::set_inner_size(PhysicalSize size) {
  const double s = scale_factor();
  const int w = std::max(1, static_cast<int>(std::lround(size.width / s)));
  const int h = std::max(1, static_cast<int>(std::lround(size.height / s)));
  if (gtk_widget_get_realized(GTK_WIDGET(window_)))
    gtk_window_resize(window_, w, h);
  else
    gtk_window_set_default_size(window_, w, h);
}

void Window::set_outer_position(PhysicalPosition position) {
  const double s = scale_factor();
  gtk_window_move(window_, static_cast<int>(std::lround(position.x / s)), static_cast<int>(std::lround(position.y / s)));
}

void Window::set_decorations(bool decorated) { gtk_window_set_decorated(window_, decorated); }

void Window::set_fullscreen(bool on) {
  if (on)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
}

void Window::maximize() { gtk_window_maximize(window_); }
void Window::unminimize() { gtk_window_deiconify(window_); }
void Window::show() { gtk_widget_show_all(GTK_WIDGET(window_)); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void Window::set_focus() { gtk_window_present(window_); }

// The same road as the close button: close requested, then destroyed, on a later turn of the loop.
void Window::close() { gtk_window_close(window_); }

}  // namespace korrin_desktop::platform
