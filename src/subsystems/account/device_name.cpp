#include "account/device_name.hpp"

#include <glib.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "fs/small_file.hpp"

namespace korrin_desktop::account {
namespace {

constexpr std::size_t kMaxKept = 40;

// A NUL would end the name wherever it is shown, so it counts as not text here.
bool is_utf8(std::string_view text) { return platform::is_utf8(text) && !text.contains('\0'); }

std::string host_text(const platform::EnvLookup& env, const std::function<std::string()>& hostname_file) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = env(name);
    if (value && is_utf8(*value)) return *value;
  }
  return hostname_file();
}

bool kept(char c) { return platform::is_ascii_alnum(c) || c == '-' || c == '.'; }

}  // namespace

std::string device_name(std::string_view display_name, const platform::EnvLookup& env,
                        const std::function<std::string()>& hostname_file) {
  const std::string source = host_text(env, hostname_file);
  std::string host;
  // Bytes of characters beyond ASCII are all at or above 0x80, so none of them is kept.
  for (char c : platform::ascii_trim(source)) {
    if (!kept(c)) continue;
    host += c;
    if (host.size() == kMaxKept) break;
  }
  if (host.empty()) return std::string(display_name);
  return std::string(display_name) + " (" + host + ")";
}

std::string read_hostname_file() {
  auto text = platform::read_small_file("/etc/hostname");
  if (!text || !is_utf8(*text)) return {};
  return std::move(*text);
}

}  // namespace korrin_desktop::account
