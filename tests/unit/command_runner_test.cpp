/*
 * Tests the command layer. CommandCall reads arguments through KR_TRY, and forward reads a
 * handler's typed argument list in order. dispatch_command looks a name up in a CommandTable and
 * reads the body once. It then runs the handler on the main thread or on the blocking pool, and a
 * command with a budget first queues at its DescriptorBudget without holding a thread. Test
 * commands report back through g_seen's promises and the g_bodies_run counter. mark_main_thread
 * runs first in every runner test, fixing which thread counts as main.
 */
#include "app/command_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/command_call.hpp"
#include "app/forward.hpp"
#include "base/main_thread.hpp"
#include "app/try.hpp"

namespace korrin_desktop::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

InvokeRequest request_for(std::string_view name, std::variant<json, Bytes> body) {
  return InvokeRequest{.name = name, .body = std::move(body), .headers = {}, .window = "main",
                       .responder = InvokeResponder(nullptr, 0)};
}

// Holds only the call's name, headers and window. The body comes separately through a ReadBody.
ArrivingCall arriving(std::string_view name) { return ArrivingCall{.name = name, .headers = {}, .window = "main"}; }


// A body reader that counts its reads.
struct BodyReads {
  int count = 0;
  // The body is moved out on the first read, so any later read gives nullopt. Passing nullopt
  // makes even the first read fail. The shared_ptr makes every copy of the reader share that one
  // body.
  ReadBody reader(std::optional<Body> body = Body(json::object())) {
    return [this, body = std::make_shared<std::optional<Body>>(std::move(body))]() -> std::optional<Body> {
      ++count;
      if (!*body) return std::nullopt;
      return std::move(**body);
    };
  }
};

// The body of a command with a `path` argument runs only once the argument has been read.
std::atomic<int> g_bodies_run = 0;

CommandResult path_command(CommandCall& call) {
  // KR_TRY returns the refusal from path_command before the counter moves, so a refused call never
  // counts as a run.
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
    // A null body stands for a bytes payload, here one byte, which a text argument must refuse.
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

// A row's handler: the body gets what it takes, in order, and runs only when all of it was read.
std::expected<nlohmann::json, std::string> forwarded_body(std::string_view window, const std::string& id, bool on,
                                                          std::optional<nlohmann::json> extra) {
  ++g_bodies_run;
  return json{{"window", window}, {"id", id}, {"on", on}, {"extra", extra.value_or("none")}};
}

TEST(Forward, PassesWhatTheBodyTakesAndStopsAtTheFirstRefusal) {
  // Caller supplies the window, and Text, Flag and Optional read "id", "on" and "extra" from the
  // JSON body, in that order.
  constexpr CommandBody handler = forward<forwarded_body, Caller, Text<"id">, Flag<"on">, Optional<"extra">>;
  struct Case {
    const char* body;
    std::string error;  // empty: the body runs
  };
  // The first case lacks id, so its bad "on" is never reported. A JSON null for extra counts as
  // absent and becomes "none".
  const Case cases[] = {
      {R"({"on": 1})", "invalid args `id` for command `kr_x`: command kr_x missing required key id"},
      {R"({"id": "7", "on": 1})", "invalid args `on` for command `kr_x`: invalid type: integer `1`, expected a boolean"},
      {R"({"id": "7", "on": true, "extra": [1]})", ""},
      {R"({"id": "7", "on": false, "extra": null})", ""},
  };
  g_bodies_run = 0;
  int ran = 0;
  for (const auto& c : cases) {
    auto request = request_for("kr_x", json::parse(c.body));
    CommandCall call(nullptr, request);
    auto result = handler(call);
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ++ran;
    ASSERT_TRUE(result) << c.body << ": " << result.error();
    const json& got = std::get<json>(*result);
    EXPECT_EQ(got["window"], "main");
    EXPECT_EQ(got["id"], "7");
    EXPECT_EQ(got["on"], json::parse(c.body)["on"]);
    EXPECT_EQ(got["extra"], json::parse(c.body)["extra"].is_null() ? json("none") : json::parse(c.body)["extra"]);
  }
  // Exactly the calls that were not refused reached the body, two here.
  EXPECT_EQ(g_bodies_run, ran);
}

std::expected<void, std::string> fails(bool fail) {
  if (fail) return std::unexpected("io: broken");
  return {};
}

std::expected<std::string, std::string> through(bool fail) {
  // On an error the macro returns it from through, and on success the value of an expected<void>
  // is simply dropped.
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
  // Set to whether the command ran on the main thread.
  std::promise<bool> on_main;
  // Set to whether the command's slot was held when the command ran.
  std::promise<bool> slot_held;
};
// Replaced at the start of each runner test, so one test's promises are never set twice by
// another.
std::shared_ptr<Seen> g_seen;

CommandResult record_thread(CommandCall& call) {
  (void)call.take_responder();  // the test's requests have no page to answer
  // The local copy keeps Seen alive even if the test thread replaces g_seen meanwhile.
  const std::shared_ptr<Seen> seen = g_seen;
  seen->slot_held.set_value(call.take_slot().held());
  seen->on_main.set_value(is_main_thread());
  // The responder was already taken, so the command reports that it answers later.
  return AnswersLater{};
}

DescriptorBudget& one_slot() {
  // One slot, allocated once and never destroyed, so no static destructor can run while a pool
  // thread still uses it.
  static auto* budget = new DescriptorBudget(1);
  return *budget;
}

const CommandTable& test_table() {
  static const CommandEntry entries[] = {
      {"t_main", RunsOn::main_thread, record_thread},
      {"t_pool", RunsOn::blocking_pool, record_thread},
      {"t_slot", RunsOn::blocking_pool, record_thread, one_slot},
  };
  // Built once from the three rows. t_slot's fourth column ties it to one_slot's budget.
  static const CommandTable* table = new CommandTable(*CommandTable::build({entries}));
  return *table;
}

// The responder of a call without a page: the test's commands never answer it.
std::expected<void, std::string> dispatch(std::string_view name, const ReadBody& read_body) {
  InvokeResponder responder(nullptr, 0);
  return dispatch_command(test_table(), nullptr, arriving(name), responder, read_body);
}

TEST(CommandRunner, MainThreadCommandHasRunWhenTheDispatchReturns) {
  mark_main_thread();
  g_seen = std::make_shared<Seen>();
  auto on_main = g_seen->on_main.get_future();
  BodyReads reads;
  ASSERT_TRUE(dispatch("t_main", reads.reader()));
  // A zero wait finding the promise ready shows the command ran before dispatch returned.
  ASSERT_EQ(on_main.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(on_main.get());
  EXPECT_EQ(reads.count, 1);
}

TEST(CommandRunner, BlockingPoolCommandNeverRunsOnTheMainThread) {
  mark_main_thread();
  g_seen = std::make_shared<Seen>();
  auto on_main = g_seen->on_main.get_future();
  BodyReads reads;
  ASSERT_TRUE(dispatch("t_pool", reads.reader()));
  // Read on the main thread, where the call's packet and descriptors are.
  EXPECT_EQ(reads.count, 1);
  // The pool runs the command on another thread, so the test waits up to 30 seconds for it.
  ASSERT_EQ(on_main.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(on_main.get());
}

TEST(CommandRunner, BudgetedCommandWaitsForItsSlotHoldingNoThread) {
  mark_main_thread();
  g_seen = std::make_shared<Seen>();
  auto slot_held = g_seen->slot_held.get_future();
  // The test takes the only slot first, so t_slot has to queue.
  auto taken = std::make_optional(one_slot().wait());
  BodyReads reads;
  ASSERT_TRUE(dispatch("t_slot", reads.reader()));
  // Queued at the budget, not parked on a pool thread.
  EXPECT_EQ(one_slot().waiting(), 1u);
  // Releasing the slot lets the queued call take it and run.
  taken.reset();
  ASSERT_EQ(slot_held.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(slot_held.get());
  // Once the call has its slot, nothing is left in the queue.
  EXPECT_EQ(one_slot().waiting(), 0u);
}

TEST(CommandRunner, UnknownNameIsRefusedBeforeTheBodyIsRead) {
  mark_main_thread();
  struct Case {
    std::string_view name;
    std::string refusal;
  };
  // Names must match exactly: a missing letter, a trailing space, changed case or an extra suffix
  // are all unknown. The plugin name is refused with a different text.
  const Case cases[] = {
      {"t_mai", "Command t_mai not found"},
      {"t_main ", "Command t_main  not found"},
      {"T_MAIN", "Command T_MAIN not found"},
      {"t_main_x", "Command t_main_x not found"},
      {"", "Command  not found"},
      {"plugin:event|emit", "Command plugin:event|emit not allowed by ACL"},
  };
  for (const auto& c : cases) {
    g_seen = std::make_shared<Seen>();
    auto on_main = g_seen->on_main.get_future();
    BodyReads reads;
    EXPECT_EQ(dispatch(c.name, reads.reader()), std::unexpected(c.refusal));
    // A refused name leaves the body unread.
    EXPECT_EQ(reads.count, 0) << c.name;
    EXPECT_EQ(on_main.wait_for(0s), std::future_status::timeout) << c.name;
  }
}

TEST(CommandRunner, UnreadableBodyRunsNoHandler) {
  mark_main_thread();
  g_seen = std::make_shared<Seen>();
  auto on_main = g_seen->on_main.get_future();
  BodyReads reads;
  // The body is read once and fails, and the handler never runs.
  EXPECT_EQ(dispatch("t_main", reads.reader(std::nullopt)),
            std::unexpected(std::string("the request's bytes could not be read")));
  EXPECT_EQ(reads.count, 1);
  EXPECT_EQ(on_main.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace korrin_desktop::platform
