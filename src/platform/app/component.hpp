#pragma once
// A component of the application (single instance, window state, opener, dialogs, updater).
// Components start in the order in which they were registered; the single-instance component,
// registered first, may end the process from its start().

#include <string_view>

namespace korrin_desktop::platform {

class App;
class Window;

class Component {
 public:
  virtual ~Component() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Called once while the application is built, before the event loop runs.
  virtual void start(App&) {}
  // Called on the main thread for each new window, after its settings are applied and before it is shown.
  virtual void window_created(App&, Window&) {}
  // Called on the main thread when the event loop has ended, in registration order.
  virtual void exit(App&) {}
};

}  // namespace korrin_desktop::platform
