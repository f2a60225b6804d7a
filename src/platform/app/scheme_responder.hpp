#pragma once
// The one-shot answer channel of a custom-scheme request. It may be moved to any thread; the
// request itself is completed on the main thread, because WebKit objects live there.
//
//   void handler(App& app, SchemeRequest request, SchemeResponder responder) {
//     std::thread([r = std::move(responder)]() mutable { std::move(r).respond(build_answer()); }).detach();
//   }

#include <functional>

#include "app/scheme_types.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace korrin_desktop::platform {

class App;

class SchemeResponder {
 public:
  // Takes a reference on `request`; must be made on the main thread.
  explicit SchemeResponder(WebKitURISchemeRequest* request);
  SchemeResponder(SchemeResponder&& other) noexcept;
  SchemeResponder& operator=(SchemeResponder&&) = delete;
  SchemeResponder(const SchemeResponder&) = delete;
  // A responder dropped without an answer fails its request, so that no page waits forever.
  ~SchemeResponder();

  // Completes the request with `answer`, from any thread. A file body is moved into WebKit by the
  // calling thread, which returns once WebKit has taken all of it or let go of the request: call
  // it from a thread of the request's own, never the main thread.
  void respond(SchemeAnswer answer) &&;

 private:
  WebKitURISchemeRequest* request_;
};

using SchemeHandler = std::function<void(App&, SchemeRequest, SchemeResponder)>;

}  // namespace korrin_desktop::platform
