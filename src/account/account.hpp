#pragma once
// Shared state of the sign-in to the maker's site.

#include <mutex>
#include <string>

namespace korrin_desktop::account {

struct Account {
  Account(std::string site_base_, std::string identifier_, std::string display_name_, bool available_)
      : site_base(std::move(site_base_)),
        identifier(std::move(identifier_)),
        display_name(std::move(display_name_)),
        available(available_) {}

  const std::string site_base;
  const std::string identifier;
  const std::string display_name;
  const bool available;  // false only when shell.json turns sign-in off

  std::mutex mutex;
};

}  // namespace korrin_desktop::account
