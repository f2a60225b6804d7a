#pragma once
// The application: components, custom URL schemes, shared state, folders and windows, on a
// GtkApplication that also gives the program its single instance on the session bus.
//
//   platform::AppBuilder builder;
//   builder.component(std::make_unique<SingleInstance>(on_second_instance));
//   builder.register_asynchronous_uri_scheme("korrin", app_scheme_handler);
//   builder.commands(all_commands());
//   builder.setup(setup_shell);
//   auto app = builder.build(std::move(manifest));
//   if (!app) { ... }
//   return (*app)->run();
//
//   app.restart();  // from anywhere: end the loop, then run the program again

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "app/component.hpp"
#include "app/folders.hpp"
#include "base/geometry.hpp"
#include "app/invoke.hpp"
#include "app/manifest.hpp"
#include "app/scheme_responder.hpp"
#include "app/window_host.hpp"
#include "base/shared_state.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;

namespace korrin_desktop::platform {

class CommandTable;
class Window;

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Receives a second start's arguments (program name first) and working folder.
using SecondStartHandler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

class App final : public WindowHost {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const Manifest& manifest() const { return manifest_; }
  [[nodiscard]] const Folders& folders() const { return folders_; }
  [[nodiscard]] SharedState& state() { return state_; }
  // The process's arguments, program name first.
  [[nodiscard]] const std::vector<std::string>& args() const { return args_; }

  // The registered component of type T; its absence is a program fault.
  template <class T>
  [[nodiscard]] T& component() {
    for (auto& c : components_)
      if (auto* typed = dynamic_cast<T*>(c.get())) return *typed;
    fatal(std::string("component missing: ") + typeid(T).name());
  }

  // Main thread only.
  [[nodiscard]] Window* get_window(std::string_view label) const override;
  [[nodiscard]] std::vector<Window*> windows() const;
  [[nodiscard]] std::vector<Monitor> monitors() const;
  // The monitor that holds most of `window`, or none when it cannot be told.
  [[nodiscard]] std::optional<Monitor> monitor_of(const Window& window) const;
  [[nodiscard]] std::optional<Monitor> primary_monitor() const;

  // The commands that pages' calls are matched against; an empty table when none were given.
  [[nodiscard]] const CommandTable& commands() const override;
  [[nodiscard]] bool owns_scheme_of(std::string_view url) const override;

  // Runs the event loop on the calling thread until the last window has gone; returns the exit status.
  int run();
  // Ends the event loop (main thread).
  void exit();
  // Any thread. Ends the event loop and, once it has ended cleanly and the components have done
  // their exit work, starts the program again in this process with its original arguments
  // (exec of the program as it was started, so an installation's launcher link leads to its
  // current release). The caller should do nothing further; the call itself returns at once.
  void restart();

  // Set by the single-instance component once this process is the primary instance.
  void set_second_start_handler(SecondStartHandler handler);

  [[nodiscard]] GtkApplication* gtk_application() const { return gtk_app_; }
  [[nodiscard]] WebKitWebContext* web_context() const override { return web_context_; }

 private:
  friend class AppBuilder;
  friend struct AppSignals;
  App(Manifest manifest, std::vector<std::string> args);

  void startup();
  void first_command_line();
  void add_window(std::unique_ptr<Window> window) override;
  void remove_window(Window* window) override;
  void window_created(Window& window) override;
  [[noreturn]] void reexecute();

  Manifest manifest_;
  Folders folders_;
  SharedState state_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  SetupHook setup_;
  SecondStartHandler second_start_;
  const CommandTable* commands_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool set_up_ = false;
  std::atomic<bool> restart_requested_ = false;
};

class AppBuilder {
 public:
  AppBuilder& component(std::unique_ptr<Component> component);
  AppBuilder& register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler);
  // The commands of pages' calls; `table` lives as long as the process.
  AppBuilder& commands(const CommandTable& table);
  AppBuilder& setup(SetupHook hook);

  // Builds the application and starts its components in registration order. A second start of
  // the program ends inside this call, in the single-instance component.
  [[nodiscard]] std::expected<App*, std::string> build(Manifest manifest);

 private:
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  const CommandTable* commands_ = nullptr;
  SetupHook setup_;
};

}  // namespace korrin_desktop::platform
