#pragma once
// What a window needs of the application that holds it. The application is the one WindowHost;
// windows know it only through this, so that window and application do not depend on each other
// (the application owns its windows and includes them, never the other way round).
//
//   platform::WindowBuilder(app, "main", "korrin://localhost/index.html").build();  // App is a WindowHost

#include <memory>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace korrin_desktop::platform {

class CommandTable;
class Window;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Main thread only.
  [[nodiscard]] virtual Window* get_window(std::string_view label) const = 0;
  [[nodiscard]] virtual WebKitWebContext* web_context() const = 0;
  // The commands that pages' calls are matched against.
  [[nodiscard]] virtual const CommandTable& commands() const = 0;
  // Whether `url` belongs to one of the application's own URL schemes, which only the
  // application can answer.
  [[nodiscard]] virtual bool owns_scheme_of(std::string_view url) const = 0;

 protected:
  friend class Window;
  friend class WindowBuilder;
  friend struct WindowSignals;
  virtual void add_window(std::unique_ptr<Window> window) = 0;
  virtual void remove_window(Window* window) = 0;
  virtual void window_created(Window& window) = 0;
};

}  // namespace korrin_desktop::platform
