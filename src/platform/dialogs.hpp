#pragma once
// The dialog component: native file choosers and message dialogs, modal to a window.

#include "platform/component.hpp"

namespace korrin_desktop::platform {

class Dialogs final : public Component {
 public:
  [[nodiscard]] std::string_view name() const override { return "dialog"; }
};

}  // namespace korrin_desktop::platform
