#pragma once
// The maker's site as this build knows it (shell/build_settings.hpp), and how the shell names
// itself to the site.

#include "shell/build_settings.hpp"
#include "shell/version.hpp"

namespace korrin_desktop::account {

using shell::kSiteBase;
using shell::kSiteHost;
using shell::kTokenPrefix;
using shell::kUserAgent;

}  // namespace korrin_desktop::account
