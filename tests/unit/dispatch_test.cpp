/*
 * Checks how commands are dispatched. It builds the table from all subsystem parts. Every declared
 * entry must be found by its exact bytes alone, run on the pool or main thread as the lists below
 * say, and carry a descriptor budget only where listed. CommandTable::build must refuse
 * inconsistent parts with a fixed text. Separate tests pin the refusal texts of the arg_* readers
 * and the exact compact JSON that replies produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "app/command_args.hpp"
#include "app/command_table.hpp"
#include "app/reply.hpp"
#include "program/commands.hpp"
#include "shell/info.hpp"
#include "updates/updates.hpp"

namespace korrin_desktop::program {
namespace {

using nlohmann::json;
using namespace platform;
using namespace shell;

// The commands that block go straight to the blocking pool; every other command runs on the main
// thread (the dialogs and kr_updates_check start there and answer from callbacks).
constexpr std::string_view kOnBlockingPool[] = {
    "kr_read_file",      "kr_write_file",      "kr_account_status",      "kr_account_sign_in",
    "kr_account_cancel", "kr_account_sign_out", "kr_account_open_device", "kr_cloud_request",
};
// Only the read and the cloud call hold a descriptor slot while their replies are on the way.
constexpr std::string_view kWithBudget[] = {"kr_read_file", "kr_cloud_request"};

// Linear search; true when name equals one of names byte for byte.
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Each part's size is summed while each entry is looked up, so the final size check shows the
// table neither drops rows nor invents any.
TEST(CommandTable, HoldsEveryEntryOfTheSubsystemsEachWhereItRuns) {
  const CommandTable& table = all_commands();
  std::size_t declared = 0;
  for (const auto part : command_parts()) {
    declared += part.size();
    for (const CommandEntry& entry : part) {
      const CommandEntry* found = table.find(entry.name);
      ASSERT_NE(found, nullptr) << entry.name;
      EXPECT_EQ(found->name, entry.name);
      EXPECT_EQ(found->handler, entry.handler) << entry.name;
      EXPECT_TRUE(entry.name.starts_with("kr_")) << entry.name;
      // Compared in both directions: a pool entry must be listed, and a listed name must be a pool
      // entry.
      EXPECT_EQ(entry.runs_on == RunsOn::blocking_pool, listed(kOnBlockingPool, entry.name)) << entry.name;
      EXPECT_EQ(entry.budget != nullptr, listed(kWithBudget, entry.name)) << entry.name;
    }
  }
  // Equal counts plus every declared name being found means no declared name was lost, duplicated
  // or added.
  EXPECT_EQ(table.entries().size(), declared);
  // Catches a name in kOnBlockingPool that no part declares, which the loop over the parts would
  // never visit.
  for (auto name : kOnBlockingPool) EXPECT_NE(table.find(name), nullptr) << name;
}

TEST(CommandTable, OnlyExactBytesMatch) {
  // Near misses of real names: case changes, surrounding blanks, a trailing newline, shorter and
  // longer spellings, and same-length strings that are no command, so find cannot match on length
  // or prefix alone.
  const std::string_view refused[] = {
      "KR_INFO", "kr_info ", " kr_info", "kr_inf", "kr_Info", "kr_infos", "kr_", "",
      "kr_read_fil", "kr_read_file_", "kr_windows", "kr_info\n",
      // Lengths 8, 9 and 10 hold no command.
      "kr_infoo", "kr_stat_x", "kr_list_di",
      // Longer than the longest name.
      "kr_control_drop_sessions",
  };
  for (auto name : refused) EXPECT_EQ(all_commands().find(name), nullptr) << '"' << name << '"';
  // The explicit length 8 keeps the trailing NUL inside the view; built from the literal alone,
  // the view would stop at the NUL and be a real name.
  EXPECT_EQ(all_commands().find(std::string_view("kr_info\0", 8)), nullptr);
  // Each name of the table, one byte off.
  for (const CommandEntry& entry : all_commands().entries()) {
    const std::string name(entry.name);
    std::string upper = name;
    // ASCII-only uppercase by subtracting 32 ('a' is 97, 'A' is 65), so the result does not depend
    // on the locale as std::toupper would.
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
    // Six neighbours of each real name: all caps, a blank after or before, the last character
    // dropped, an added "s", and a trailing NUL; each must miss.
    const std::string near[] = {upper, name + " ", " " + name, name.substr(0, name.size() - 1), name + "s",
                                name + std::string(1, '\0')};
    for (const auto& other : near) EXPECT_EQ(all_commands().find(other), nullptr) << '"' << other << '"';
  }
}

// Stub handler that answers JSON null; it only fills rows of the tables built by hand below.
CommandResult nothing(CommandCall&) { return json(nullptr); }

// The responder is built from nullptr and 0 because these tests call the handler directly and
// check its return value; nothing is sent through the responder.
InvokeRequest request_with(std::string_view name, const char* body) {
  return InvokeRequest{.name = name, .body = json::parse(body), .headers = {}, .window = "main",
                       .responder = InvokeResponder(nullptr, 0)};
}

// A row runs in a unit test with the shared state it asks for: no application, no window.
TEST(CommandTable, ARowRunsWithItsStateAndArguments) {
  SharedState state;
  // kr_updates_set_auto reads the updates state from the shared state, so that state is placed
  // there before the handler runs.
  state.manage(updates::load_updates(std::nullopt, std::nullopt));
  const CommandEntry* set_auto = all_commands().find("kr_updates_set_auto");
  ASSERT_NE(set_auto, nullptr);
  auto refused = request_with("kr_updates_set_auto", R"({"on": 1})");
  CommandCall refused_call(state, refused);
  // The refusal names both the argument and the command, then describes the JSON value that was
  // found in place of a boolean.
  EXPECT_EQ(set_auto->handler(refused_call),
            std::unexpected(std::string(
                "invalid args `on` for command `kr_updates_set_auto`: invalid type: integer `1`, expected a boolean")));
  auto request = request_with("kr_updates_set_auto", R"({"on": true})");
  CommandCall call(state, request);
  auto reply = set_auto->handler(call);
  ASSERT_TRUE(reply) << reply.error();
  // Without a feed there is nothing to switch on.
  EXPECT_EQ(compact_json(std::get<nlohmann::ordered_json>(*reply)), R"({"available":false,"auto":false})");
}



// Each case must fail with the text of its fault; the last lines show that the valid part builds
// and that lookups in it are exact.
TEST(CommandTable, RefusesTablesThatDoNotAddUp) {
  const CommandEntry first[] = {{"kr_a", RunsOn::main_thread, nothing}, {"kr_bb", RunsOn::blocking_pool, nothing}};
  const CommandEntry again[] = {{"kr_a", RunsOn::blocking_pool, nothing}};
  const CommandEntry budget_on_main[] = {{"kr_c", RunsOn::main_thread, nothing, []() -> DescriptorBudget& {
                                            static DescriptorBudget budget(1);
                                            return budget;
                                          }}};
  const CommandEntry no_handler[] = {{"kr_d", RunsOn::main_thread, nullptr}};
  const CommandEntry twice_in_one[] = {{"kr_e", RunsOn::main_thread, nothing}, {"kr_e", RunsOn::main_thread, nothing}};
  struct Case {
    std::initializer_list<std::span<const CommandEntry>> parts;
    std::string error;
  };
  // Duplicates are refused both across parts (first and again) and within one part, and a budget
  // on a main-thread row or a null handler is refused too.
  const Case cases[] = {
      {{first, again}, "command kr_a is declared twice"},
      {{twice_in_one}, "command kr_e is declared twice"},
      {{first, budget_on_main}, "command kr_c takes a descriptor slot on the main thread"},
      {{no_handler}, "command kr_d has no handler"},
  };
  for (const auto& c : cases) {
    auto built = CommandTable::build(c.parts);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
  }
  auto built = CommandTable::build({first});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->find("kr_bb")->runs_on, RunsOn::blocking_pool);
  // kr_b is a prefix of kr_bb and kr_bbb extends it; both miss, so matching is by whole name.
  EXPECT_EQ(built->find("kr_b"), nullptr);
  EXPECT_EQ(built->find("kr_bbb"), nullptr);
}

// A table file's own rows are checked when it compiles.
constexpr CommandEntry kDistinct[] = {{"kr_a", RunsOn::main_thread, nothing}, {"kr_b", RunsOn::main_thread, nothing}};
constexpr CommandEntry kTwice[] = {{"kr_a", RunsOn::main_thread, nothing}, {"kr_b", RunsOn::main_thread, nothing},
                                   {"kr_a", RunsOn::blocking_pool, nothing}};
// distinct_names runs at compile time. kTwice repeats kr_a with a different runs_on, so only the
// name decides whether two rows clash.
static_assert(distinct_names(kDistinct));
static_assert(!distinct_names(kTwice));

// Parses JSON text into a Body for the argument readers.
Body object(const char* text) { return json::parse(text); }

TEST(CommandArgs, RefusalTexts) {
  struct Case {
    const char* body;  // nullptr: a bytes payload
    std::string expected;
  };
  // A missing key in an object, an array body and a null body all give the same missing-key text,
  // while a bytes payload gets its own.
  const Case cases[] = {
      {"{}", "invalid args `path` for command `kr_stat`: command kr_stat missing required key path"},
      {"[]", "invalid args `path` for command `kr_stat`: command kr_stat missing required key path"},
      {"null", "invalid args `path` for command `kr_stat`: command kr_stat missing required key path"},
      {nullptr,
       "invalid args `path` for command `kr_stat`: command kr_stat expected a value for key path but the IPC call "
       "used a bytes payload"},
      {R"({"path": 1})", "invalid args `path` for command `kr_stat`: invalid type: integer `1`, expected a string"},
      {R"({"path": null})", "invalid args `path` for command `kr_stat`: invalid type: null, expected a string"},
      {R"({"path": ["a"]})", "invalid args `path` for command `kr_stat`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    // A two-byte binary payload stands for a raw-bytes IPC call, which has no keys to read.
    Body body = c.body ? object(c.body) : Body(platform::Bytes(std::vector<std::uint8_t>{1, 2}));
    auto got = arg_text(body, "kr_stat", "path");
    ASSERT_FALSE(got) << (c.body ? c.body : "bytes");
    EXPECT_EQ(got.error(), c.expected);
  }
}

TEST(CommandArgs, ReadsTextAndIgnoresOtherMembers) {
  auto got = arg_text(object(R"({"path": "/a b/é", "extra": {"x": 1}})"), "kr_stat", "path");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/a b/é");
}

TEST(CommandArgs, BoolOnlyFromTrueOrFalse) {
  EXPECT_EQ(arg_bool(object(R"({"on": true})"), "kr_set_fullscreen", "on"), true);
  EXPECT_EQ(arg_bool(object(R"({"on": false})"), "kr_set_fullscreen", "on"), false);
  const auto one = arg_bool(object(R"({"on": 1})"), "kr_set_fullscreen", "on");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "invalid args `on` for command `kr_set_fullscreen`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(arg_bool(object(R"({"on": "true"})"), "kr_set_fullscreen", "on").error(),
            "invalid args `on` for command `kr_set_fullscreen`: invalid type: string \"true\", expected a boolean");
}

TEST(CommandArgs, U64OnlyFromNonNegativeWholeNumbers) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> value;
    const char* why;
  };
  // Only JSON integers from 0 to 2^64-1 are accepted. A float is refused even when whole (1.0,
  // 1e2). 2^64 cannot be held as an integer, so it arrives as a float and is reported as one. The
  // test expects -0 to be accepted as 0.
  const Case cases[] = {
      {R"({"id": 0})", 0, nullptr},
      {R"({"id": 18446744073709551615})", 18446744073709551615ull, nullptr},
      {R"({"id": -0})", 0, nullptr},
      {R"({"id": -1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"id": 1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"({"id": 1.0})", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
      {R"({"id": 1e2})", std::nullopt, "invalid type: floating point `100.0`, expected u64"},
      {R"({"id": "7"})", std::nullopt, "invalid type: string \"7\", expected u64"},
      {R"({"id": 18446744073709551616})", std::nullopt,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
  };
  for (const auto& c : cases) {
    auto got = arg_u64(object(c.body), "kr_control_reply", "id");
    if (c.value) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), std::string("invalid args `id` for command `kr_control_reply`: ") + c.why);
    }
  }
}

TEST(CommandArgs, OptionalAbsentOrNullIsNone) {
  // A key that is absent and a key set to null both give an empty optional, not an error.
  for (const char* text : {R"({"id": 1})", R"({"id": 1, "missing": null})"}) {
    auto missing = arg_optional_bool(object(text), "kr_control_reply", "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto answer = arg_optional(object(text), "kr_control_reply", "answer");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
  }
  auto answer = arg_optional(object(R"({"answer": {"b": 1, "a": [null]}})"), "kr_control_reply", "answer");
  ASSERT_TRUE(answer && *answer);
  // The keys come out sorted, "a" before "b", though the input gave "b" first.
  EXPECT_EQ(compact_json(**answer), R"({"a":[null],"b":1})");
}

// kr_info's reply has its keys in byte order. The second call shows that a default ShellConfig
// gives empty strings and suite false.
TEST(Reply, InfoIsCompactWithKeysInByteOrder) {
  ShellConfig cfg;
  cfg.app = "dunmere";
  cfg.name = "Dunmère";
  cfg.version = "1.0";
  cfg.suite = true;
  EXPECT_EQ(compact_json(kr_info("0.4.0", "main", cfg)),
            R"({"app":"dunmere","name":"Dunmère","platform":"linux","shell":"0.4.0","suite":true,)"
            R"("version":"1.0","windowId":"main"})");
  EXPECT_EQ(compact_json(kr_info("0.4.0", "account", ShellConfig{})),
            R"({"app":"","name":"","platform":"linux","shell":"0.4.0","suite":false,"version":"","windowId":"account"})");
}

TEST(Reply, RecordsKeepTheirOrderAndBadUtf8IsReplaced) {
  nlohmann::ordered_json record = {{"size", 3}, {"mtime", 1.5e12}};
  // An ordered_json record keeps insertion order (size before mtime), and a whole double still
  // prints with ".0".
  EXPECT_EQ(compact_json(record), R"({"size":3,"mtime":1500000000000.0})");
  // The invalid byte 0xFF becomes U+FFFD (bytes EF BF BD) instead of making the dump fail.
  EXPECT_EQ(compact_json(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace korrin_desktop::program
