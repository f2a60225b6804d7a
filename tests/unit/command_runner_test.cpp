#include "app/command_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/command_call.hpp"
#include "base/main_thread.hpp"
#include "app/try.hpp"

namespace korrin_desktop::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

InvokeRequest request_for(std::string name, std::variant<json, Bytes> body) {
  return InvokeRequest{.name = std::move(name), .body = std::move(body), .headers = {}, .window = "main",
                       .responder = InvokeResponder(nullptr, 0)};
}

// The body of a command with a `path` argument runs only once the argument has been read.
std::atomic<int> g_bodies_run = 0;

CommandResult path_command(CommandCall& call) {
  const std::string path = KR_TRY(call.arg_text("path"));
  ++g_bodies_run;
  return json(path);
}

TEST(CommandCall, RefusedArgumentNeverRunsTheBody) {
  struct Case {
    const char* body;  // nullptr: a bytes payload
    std::string error;
  };
  const Case cases[] = {
      {"{}", "invalid args `path` for command `kr_stat`: command kr_stat missing required key path"},
      {R"({"path": 1})", "invalid args `path` for command `kr_stat`: invalid type: integer `1`, expected a string"},
      {nullptr,
       "invalid args `path` for command `kr_stat`: command kr_stat expected a value for key path but the IPC call "
       "used a bytes payload"},
  };
  g_bodies_run = 0;
  for (const auto& c : cases) {
    auto request = request_for("kr_stat", c.body ? std::variant<json, Bytes>(json::parse(c.body))
                                                 : std::variant<json, Bytes>(Bytes(std::vector<std::uint8_t>{7})));
    CommandCall call(nullptr, request);
    auto result = path_command(call);
    ASSERT_FALSE(result) << (c.body ? c.body : "bytes");
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(g_bodies_run, 0);

  auto request = request_for("kr_stat", json::parse(R"({"path": "/a"})"));
  CommandCall call(nullptr, request);
  auto result = path_command(call);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<json>(*result), json("/a"));
  EXPECT_EQ(g_bodies_run, 1);
}

std::expected<void, std::string> fails(bool fail) {
  if (fail) return std::unexpected("io: broken");
  return {};
}

std::expected<std::string, std::string> through(bool fail) {
  KR_TRY(fails(fail));
  return "went on";
}

TEST(Try, ReturnsTheErrorOrGoesOnWithTheValue) {
  EXPECT_EQ(through(false), "went on");
  EXPECT_EQ(through(true), std::unexpected(std::string("io: broken")));
}

// What the runner's test commands saw, for the test thread to wait on. Shared, so that a command
// still on its way out of set_value never outlives what it writes to.
struct Seen {
  std::promise<bool> on_main;
  std::promise<bool> slot_held;
};
std::shared_ptr<Seen> g_seen;

CommandResult record_thread(CommandCall& call) {
  (void)call.take_responder();  // the test's requests have no page to answer
  const std::shared_ptr<Seen> seen = g_seen;
  seen->slot_held.set_value(call.take_slot().held());
  seen->on_main.set_value(is_main_thread());
  return AnswersLater{};
}

DescriptorBudget& one_slot() {
  static auto* budget = new DescriptorBudget(1);
  return *budget;
}

const CommandTable& test_table() {
  static const CommandEntry entries[] = {
      {"t_main", RunsOn::main_thread, record_thread},
      {"t_pool", RunsOn::blocking_pool, record_thread},
      {"t_slot", RunsOn::blocking_pool, record_thread, one_slot},
  };
  static const CommandTable* table = new CommandTable(*CommandTable::build({entries}, 3));
  return *table;
}

TEST(CommandRunner, MainThreadCommandHasRunWhenTheDispatchReturns) {
  mark_main_thread();
  g_seen = std::make_shared<Seen>();
  auto on_main = g_seen->on_main.get_future();
  auto request = request_for("t_main", json::object());
  ASSERT_TRUE(run_command(test_table(), nullptr, request));
  ASSERT_EQ(on_main.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(on_main.get());
}

TEST(CommandRunner, BlockingPoolCommandNeverRunsOnTheMainThread) {
  mark_main_thread();
  g_seen = std::make_shared<Seen>();
  auto on_main = g_seen->on_main.get_future();
  auto request = request_for("t_pool", json::object());
  ASSERT_TRUE(run_command(test_table(), nullptr, request));
  ASSERT_EQ(on_main.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(on_main.get());
}

TEST(CommandRunner, BudgetedCommandWaitsForItsSlotHoldingNoThread) {
  mark_main_thread();
  g_seen = std::make_shared<Seen>();
  auto slot_held = g_seen->slot_held.get_future();
  auto taken = std::make_optional(one_slot().wait());
  auto request = request_for("t_slot", json::object());
  ASSERT_TRUE(run_command(test_table(), nullptr, request));
  // Queued at the budget, not parked on a pool thread.
  EXPECT_EQ(one_slot().waiting(), 1u);
  taken.reset();
  ASSERT_EQ(slot_held.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(slot_held.get());
  EXPECT_EQ(one_slot().waiting(), 0u);
}

TEST(CommandRunner, UnknownNameIsNotHandledAndTheRequestStaysWhole) {
  for (const char* name : {"t_mai", "t_main ", "T_MAIN", "t_main_x", ""}) {
    auto request = request_for(name, json::parse(R"({"a": 1})"));
    EXPECT_FALSE(run_command(test_table(), nullptr, request)) << name;
    EXPECT_EQ(request.name, name);
    EXPECT_EQ(std::get<json>(request.body), json::parse(R"({"a": 1})"));
  }
}

}  // namespace
}  // namespace korrin_desktop::platform
