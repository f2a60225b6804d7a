#include "app/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "app/bundle_scheme.hpp"
#include "app/command_table.hpp"
#include "base/main_thread.hpp"
#include "app/window.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/or_default.hpp"

namespace korrin_desktop::platform {
namespace {

std::vector<std::string> read_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Web storage, cookies and caches go to the application's own folders, apart from any browser's.
WebKitWebContext* new_web_context(const Folders& folders) {
  if (!folders.app_data) return webkit_web_context_new();
  const std::string data = (*folders.app_data / "webview").string();
  const std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / folders.app_data->filename() / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

void free_pixels(guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

// Every window that sets no icon of its own shows this one.
void set_default_icon(const RgbaImage& image) {
  if (image.width == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) return;
  auto* pixels = new std::vector<std::uint8_t>(image.rgba);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                               static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                               free_pixels, pixels);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

struct SchemeBinding {
  App* app;
  SchemeHandler* handler;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  SchemeRequest plain{
      .method = or_default(webkit_uri_scheme_request_get_http_method(request), "GET"),
      .uri = webkit_uri_scheme_request_get_uri(request),
  };
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) plain.headers.emplace_back(name, value);
  }
  (*binding->handler)(*binding->app, std::move(plain), SchemeResponder(request));
}

}  // namespace

struct AppSignals {
  static void startup(GApplication*, gpointer data) { static_cast<App*>(data)->startup(); }

  static int command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (!g_application_command_line_get_is_remote(line)) {
      app->first_command_line();
      return 0;
    }
    if (!app->second_start_) return 0;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    app->second_start_(*app, std::move(args), or_default(cwd, ""));
    return 0;
  }
};

App::App(Manifest manifest, std::vector<std::string> args)
    : manifest_(std::move(manifest)),
      folders_(resolve_folders(manifest_.identifier, manifest_.main_binary_name)),
      args_(std::move(args)) {}

void App::set_second_start_handler(SecondStartHandler handler) { second_start_ = std::move(handler); }

void App::startup() {
  mark_main_thread();
  set_default_icon(manifest_.default_window_icon);
  schemes_.emplace_back(std::string(kBundleScheme), [](App& app, SchemeRequest request, SchemeResponder responder) {
    std::move(responder).respond(answer_bundle_request(app.manifest(), request));
  });
  web_context_ = new_web_context(folders_);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (auto& [scheme, handler] : schemes_) {
    auto* binding = new SchemeBinding{this, &handler};  // lives as long as the context: the whole process
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, binding, nullptr);
    // Secure, so that the app's pages are a secure context (crypto.subtle, service workers, ...).
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // CORS-enabled, so that pages can fetch() their own files through the scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  connect_downloads(web_context_);
  // The extension that gives each page's main frame its invoke function lives in the resource
  // folder: the build folder of a build tree, PREFIX/lib/PROGRAM once installed.
  if (folders_.resource)
    webkit_web_context_set_web_extensions_directory(web_context_, (*folders_.resource / "webext").c_str());
}

void App::first_command_line() {
  if (set_up_) return;
  set_up_ = true;
  // Held until the setup hook has opened its windows, which then keep the application alive.
  g_application_hold(G_APPLICATION(gtk_app_));
  if (setup_) {
    if (auto done = setup_(*this); !done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  g_application_release(G_APPLICATION(gtk_app_));
}

int App::run() {
  // A logout or a plain kill asks politely: end the loop so that the components' exit work
  // (the saved window state) still happens.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, [](gpointer data) -> gboolean {
      static_cast<App*>(data)->exit();
      return G_SOURCE_CONTINUE;
    }, this);
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(gtk_app_), static_cast<int>(args_.size()), argv.data());
  for (auto& c : components_) c->exit(*this);
  if (restart_requested_) reexecute();
  return status;
}

void App::exit() {
  assert_main_thread();
  g_application_quit(G_APPLICATION(gtk_app_));
}

void App::restart() {
  restart_requested_ = true;
  run_on_main([this] { exit(); });
}

void App::reexecute() {
  // The new process must find the single-instance name free, or it would hand its arguments to
  // this dying one and end. The bus frees the name of a closed connection only once it has
  // noticed the close, so give it up explicitly and wait for the answer.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_app_))) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", manifest_.identifier.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  std::fflush(nullptr);
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program as it was started: through PATH, or by the path it was given (an installation's
  // launcher link, which now leads to the new release). Only when that fails, the file that runs
  // now, which at least starts again.
  if (!args_.empty()) {
    if (args_[0].find('/') == std::string::npos)
      ::execvp(argv[0], argv.data());
    else
      ::execv(argv[0], argv.data());
  }
  ::execv("/proc/self/exe", argv.data());
  log_warning("cannot restart " + (args_.empty() ? std::string("the program") : args_[0]) + ": " + std::strerror(errno));
  std::_Exit(1);
}

Window* App::get_window(std::string_view label) const {
  assert_main_thread();
  for (const auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<Window*> App::windows() const {
  assert_main_thread();
  std::vector<Window*> out;
  for (const auto& w : windows_) out.push_back(w.get());
  return out;
}

namespace {

Monitor physical(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int scale = gdk_monitor_get_scale_factor(m);
  return Monitor{
      .position = {g.x * scale, g.y * scale},
      .size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)},
      .scale_factor = static_cast<double>(scale),
  };
}

}  // namespace

std::vector<Monitor> App::monitors() const {
  assert_main_thread();
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    out.push_back(physical(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<Monitor> App::monitor_of(const Window& window) const {
  assert_main_thread();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  GdkDisplay* display = gdk_display_get_default();
  if (gdk == nullptr || display == nullptr) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
  if (m == nullptr) return std::nullopt;
  return physical(m);
}

std::optional<Monitor> App::primary_monitor() const {
  assert_main_thread();
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (m == nullptr) return std::nullopt;
  return physical(m);
}

void App::add_window(std::unique_ptr<Window> window) {
  gtk_application_add_window(gtk_app_, window->gtk_window());
  windows_.push_back(std::move(window));
}

void App::remove_window(Window* window) {
  // Its page may outlive the window for a while inside WebKit; scripts for the window stop now.
  forget_window_page(window->label());
  std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
}

void App::window_created(Window& window) {
  for (auto& c : components_) c->window_created(*this, window);
}

bool App::owns_scheme_of(std::string_view url) const {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return std::ranges::any_of(schemes_, [&](const auto& registered) { return ascii_equal_ignoring_case(registered.first, scheme); });
}

// A window knows its application only as the host it was built in, which is always this App.
App& Window::app() const { return static_cast<App&>(host_); }

AppBuilder& AppBuilder::component(std::unique_ptr<Component> component) {
  components_.push_back(std::move(component));
  return *this;
}

AppBuilder& AppBuilder::register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::commands(const CommandTable& table) {
  commands_ = &table;
  return *this;
}

const CommandTable& App::commands() const {
  if (commands_ != nullptr) return *commands_;
  static const auto* none = new CommandTable(*CommandTable::build({}));
  return *none;
}

std::expected<App*, std::string> AppBuilder::build(Manifest manifest) {
  if (!g_application_id_is_valid(manifest.identifier.c_str()))
    return std::unexpected("invalid application identifier `" + manifest.identifier + "`");
  // The application lives until the process ends; detached threads may hold it to the last moment.
  auto* app = new App(std::move(manifest), read_process_args());
  app->schemes_ = std::move(schemes_);
  app->setup_ = std::move(setup_);
  app->commands_ = commands_;
  app->gtk_app_ = gtk_application_new(app->manifest_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_set_prgname(app->manifest_.main_binary_name.c_str());
  g_set_application_name(app->manifest_.product_name.c_str());
  g_signal_connect(app->gtk_app_, "startup", G_CALLBACK(AppSignals::startup), app);
  g_signal_connect(app->gtk_app_, "command-line", G_CALLBACK(AppSignals::command_line), app);
  app->components_ = std::move(components_);
  for (auto& c : app->components_) c->start(*app);
  return app;
}

}  // namespace korrin_desktop::platform
