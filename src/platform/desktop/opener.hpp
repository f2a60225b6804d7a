#pragma once
// Opens URLs with the desktop's default program for their kind (the default browser for web links).
//
//   if (auto opened = app.component<Opener>().open_url("https://example.org/"); !opened) { ... }

#include <expected>
#include <string>
#include <string_view>

#include "app/component.hpp"

namespace korrin_desktop::platform {

class Opener final : public Component {
 public:
  [[nodiscard]] std::string_view name() const override { return "opener"; }
  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) const;
};

}  // namespace korrin_desktop::platform
