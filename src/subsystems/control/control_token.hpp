#pragma once
// The secrets of the control server, from the system random source. A failure of that source
// ends the process: there is no sound way on without it.

#include <string>

namespace korrin_desktop::control {

// 32 random bytes in URL-safe base64 without padding: 43 characters of A-Z, a-z, 0-9, "-", "_".
[[nodiscard]] std::string new_control_token();
// 16 random bytes as 32 lower-case hexadecimal digits: the id of a new `/mcp` session.
[[nodiscard]] std::string new_session_id();

}  // namespace korrin_desktop::control
