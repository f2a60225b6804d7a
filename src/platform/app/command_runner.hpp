#pragma once
// Runs a page's call: the one way from a window's invoke channel to a command. It matches the
// call's name against the command table, makes the hop the entry asks for, has the body read,
// hands the handler its call and sends the handler's result back in its reply kind.
//
//   auto ran = dispatch_command(table, &app, {.name = "kr_stat", .window = "main"}, responder,
//                               [&] { return read_the_body(); });
//   if (!ran) std::move(responder).reject(ran.error());   // "Command kr_stat not found"
//
// A name that is none of the table's is refused before the body is read. A main-thread command
// has replied (or, answering later, has started) when dispatch_command returns. A blocking-pool
// command moves the whole request to the pool, after waiting for its budget's slot where it has
// one, and replies from there; nothing waits for it, cancels it or counts it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/command_args.hpp"
#include "app/command_table.hpp"
#include "app/invoke.hpp"

namespace korrin_desktop::platform {

// What is known of a call before its body is read.
struct ArrivingCall {
  std::string_view name;
  HeaderList headers;
  // The label of the window whose web view carried the call.
  std::string window;
};

// The body of a call, read from its packet; none when its bytes cannot be read.
using ReadBody = std::function<std::optional<Body>()>;

// Runs the entry of the call's name, which takes `responder` and replies. Refuses, leaving
// `responder` to the caller to send the refusal with: a name that is none of the table's, with
// "Command NAME not found" (the framework's own names, "plugin:…", with "Command NAME not allowed
// by ACL"), without calling `read_body`; and a body that cannot be read, with "the request's
// bytes could not be read". `table` lives as long as the process: blocking-pool commands keep its
// entries. `app` is what handlers get from CommandCall::app.
[[nodiscard]] std::expected<void, std::string> dispatch_command(const CommandTable& table, App* app, ArrivingCall call,
                                                               InvokeResponder& responder, const ReadBody& read_body);

}  // namespace korrin_desktop::platform
