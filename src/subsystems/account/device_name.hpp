#pragma once
// The name this computer gives itself when it asks the site for a sign-in code:
// "Dunmere (myhost.local)", or the display name alone when the host text keeps nothing.
//
//   device_name("Dunmere", platform::process_env, read_hostname_file);

#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace korrin_desktop::account {

// The host text from COMPUTERNAME, else HOSTNAME (a set variable counts even when empty; an unset
// one or one that is not UTF-8 falls through), else the whole of `hostname_file()`; trimmed, then
// only "-", "." and ASCII letters and digits kept, at most 40 of them.
[[nodiscard]] std::string device_name(std::string_view display_name, const platform::EnvLookup& env,
                                      const std::function<std::string()>& hostname_file);

// The content of /etc/hostname; empty when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::string read_hostname_file();

}  // namespace korrin_desktop::account
