#include "protocol/app_scheme.hpp"

#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "protocol/app_request.hpp"
#include "protocol/site.hpp"

namespace korrin_desktop::embedded {
extern const std::span<const unsigned char> web_account_html;
}

namespace korrin_desktop::protocol {

void app_scheme_handler(platform::App& app, platform::SchemeRequest request, platform::SchemeResponder responder) {
  try {
    std::thread(serve_app_request, std::ref(app), std::move(request), std::move(responder)).detach();
  } catch (const std::system_error&) {
    // No thread could be started. The responder went down with the failed attempt, and a dropped
    // responder fails its request, so the page is not left waiting and the shell goes on.
  }
}

void serve_app_request(platform::App& app, platform::SchemeRequest request, platform::SchemeResponder responder) {
  std::move(responder).respond(app_answer(app, request));
}

platform::SchemeAnswer app_answer(platform::App& app, const platform::SchemeRequest& request) {
  const Site& site = app.state().get<Site>();
  const auto page = embedded::web_account_html;
  const std::string_view sign_in(reinterpret_cast<const char*>(page.data()), page.size());
  return answer_app_request(site, request, sign_in);
}

}  // namespace korrin_desktop::protocol
