#include "files/second_instance.hpp"

#include "platform/window.hpp"

namespace korrin_desktop::files {

void on_second_instance(platform::App& app, std::vector<std::string>, std::string) {
  // The person started the program again: bring the window they already have to the front.
  if (platform::Window* main = app.get_window("main")) {
    main->unminimize();
    main->set_focus();
  }
}

}  // namespace korrin_desktop::files
