#include "app/command_runner.hpp"

#include "base/runtime.hpp"

namespace korrin_desktop::platform {
namespace {

void run_entry(const CommandEntry& entry, App* app, InvokeRequest& request, DescriptorBudget::Slot slot) {
  CommandCall call(app, request, std::move(slot));
  CommandResult result = entry.handler(call);
  send_reply(std::move(request.responder), std::move(result));
}

}  // namespace

bool run_command(const CommandTable& table, App* app, InvokeRequest& request) {
  const CommandEntry* entry = table.find(request.name);
  if (entry == nullptr) return false;
  if (entry->runs_on == RunsOn::main_thread) {
    run_entry(*entry, app, request, {});
    return true;
  }
  auto to_pool = [entry, app, request = std::move(request)](DescriptorBudget::Slot slot) mutable {
    Runtime::get().spawn_blocking([entry, app, request = std::move(request), slot = std::move(slot)]() mutable {
      run_entry(*entry, app, request, std::move(slot));
    });
  };
  // A command waiting for a slot holds no thread: the slot's release starts it.
  if (entry->budget != nullptr) {
    entry->budget().acquire(std::move(to_pool));
  } else {
    to_pool({});
  }
  return true;
}

}  // namespace korrin_desktop::platform
