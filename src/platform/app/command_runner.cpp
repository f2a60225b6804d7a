/*
 * Takes a page's call from a name to a reply: dispatch_command looks the name up in the table,
 * refuses an unknown one before the body is read, reads the body and hands the assembled request
 * to run_request. run_request either runs the entry at once on the calling thread or moves the
 * request to the runtime's blocking pool, first waiting for a descriptor slot when the entry has a
 * budget. run_entry wraps the request and slot in a CommandCall, runs the handler and sends its
 * result through the request's responder.
 */
#include "app/command_runner.hpp"

#include "base/runtime.hpp"

namespace korrin_desktop::platform {
namespace {

bool is_framework_command(std::string_view name) { return name.starts_with("plugin:"); }

void run_entry(const CommandEntry& entry, App* app, InvokeRequest& request, DescriptorBudget::Slot slot) {
  CommandCall call(app, request, std::move(slot));
  CommandResult result = entry.handler(call);
  send_reply(std::move(request.responder), std::move(result));
}

void run_request(const CommandEntry& entry, App* app, InvokeRequest request) {
  if (entry.runs_on == RunsOn::main_thread) {
    run_entry(entry, app, request, {});
    return;
  }
  // The request moves into this lambda and again into the pool task, while the entry is captured
  // by reference; the table must therefore outlive every pool command.
  auto to_pool = [&entry, app, request = std::move(request)](DescriptorBudget::Slot slot) mutable {
    Runtime::get().spawn_blocking([&entry, app, request = std::move(request), slot = std::move(slot)]() mutable {
      run_entry(entry, app, request, std::move(slot));
    });
  };
  // A command waiting for a slot holds no thread: the slot's release starts it.
  if (entry.budget != nullptr) {
    entry.budget().acquire(std::move(to_pool));
  } else {
    to_pool({});
  }
}

}  // namespace

std::expected<void, std::string> dispatch_command(const CommandTable& table, App* app, ArrivingCall call,
                                                  InvokeResponder& responder, const ReadBody& read_body) {
  const CommandEntry* entry = table.find(call.name);
  if (entry == nullptr) {
    // Commands of the application layer and its components are for the shell itself: no page
    // reaches them, whatever its window.
    const char* refusal = is_framework_command(call.name) ? " not allowed by ACL" : " not found";
    return std::unexpected("Command " + std::string(call.name) + refusal);
  }
  // Reached only for a known name, so a refused call never costs a read or a mapping of its body.
  auto body = read_body();
  if (!body) return std::unexpected("the request's bytes could not be read");
  run_request(*entry, app,
              InvokeRequest{.name = entry->name, .body = std::move(*body), .headers = std::move(call.headers),
                            .window = std::move(call.window), .responder = std::move(responder)});
  return {};
}

}  // namespace korrin_desktop::platform
