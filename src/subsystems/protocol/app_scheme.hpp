#pragma once
// The handler of the app URL scheme `korrin`: every request is answered from a thread of its own,
// so that reading a large file never holds up the main loop or another request.

#include "app/app.hpp"

namespace korrin_desktop::protocol {

// Called by WebKit on the main thread; returns at once.
void app_scheme_handler(platform::App& app, platform::SchemeRequest request, platform::SchemeResponder responder);
// The body of a request's thread: builds the answer and hands it to the responder.
void serve_app_request(platform::App& app, platform::SchemeRequest request, platform::SchemeResponder responder);
// The answer the scheme gives `request`, for those who need the app's files as a page would get
// them (a download of one, say). May wait for a descriptor slot: never on the main thread.
[[nodiscard]] platform::SchemeAnswer app_answer(platform::App& app, const platform::SchemeRequest& request);

}  // namespace korrin_desktop::protocol
