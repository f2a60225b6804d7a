#pragma once
// Single instance over the session bus. The application registers under its identifier; a second
// start finds the name taken, hands its arguments (program name first) and working folder to the
// running process, and ends there with that process's answer (status 0), before any other
// component starts. Without a session bus the program runs on its own.

#include "app/app.hpp"

namespace korrin_desktop::platform {

class SingleInstance final : public Component {
 public:
  explicit SingleInstance(SecondStartHandler on_second_start) : on_second_start_(std::move(on_second_start)) {}
  [[nodiscard]] std::string_view name() const override { return "single-instance"; }
  void start(App& app) override;

 private:
  SecondStartHandler on_second_start_;
};

}  // namespace korrin_desktop::platform
