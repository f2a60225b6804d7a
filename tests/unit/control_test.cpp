/*
 * Exercises the control endpoint piece by piece: token and session-id generation, session-name
 * cleaning and eviction order, the JSON-RPC error shape, the reply command that hands the hub's
 * answer to a waiting relay, the reader for a page's answer text, the wait loop on an answer
 * socket, and the start, stop and describe commands. A relay is simulated by putting a
 * RelayChannel into Control::pending under pending_mutex, then calling kr_control_reply or
 * wait_for_answer as the hub or the page's process would. Answer sockets are real nonblocking
 * SOCK_SEQPACKET pairs, so packet boundaries, full buffers and closed peers behave as they do
 * outside the tests. The last test marks the main thread and builds an App before starting a
 * server.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <set>
#include <thread>

#include "control/control.hpp"
#include "control/control_commands.hpp"
#include "control/control_endpoint.hpp"
#include "control/control_token.hpp"
#include "control/relay.hpp"
#include "control/rpc_error.hpp"
#include "app/app.hpp"
#include "app/reply.hpp"
#include "base/main_thread.hpp"
#include "net/http_server.hpp"
#include "windows/suite.hpp"
#include "wire/invoke_wire.hpp"
#include "wire/relay_reply.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace korrin_desktop::control {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each of the 200 draws must be 43 characters of the URL-safe base64 alphabet, which is the
// unpadded length 32 bytes encode to, and no draw may repeat an earlier one.
TEST(ControlToken, Is43UrlSafeBase64CharactersAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto token = new_control_token();
    // ASSERT rather than EXPECT: a token of the wrong length ends the test instead of piling up
    // character and uniqueness failures for it.
    ASSERT_EQ(token.size(), 43u) << token;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    // set::insert returns false in .second when the token is already present, so any repeat among
    // the 200 fails here.
    EXPECT_TRUE(seen.insert(token).second);
  }
  // Over 200 tokens every one of the 64 characters shows up: the whole alphabet is in use.
  std::set<char> used;
  for (const auto& token : seen) used.insert(token.begin(), token.end());
  // 200 tokens give 8600 characters, so each of the 64 symbols should appear many times; a count
  // below 64 means part of the alphabet never comes out.
  EXPECT_EQ(used.size(), 64u);
}

// Session ids are 32 lowercase hex digits, the width of 16 bytes written in hex, and none may
// repeat over 200 draws.
TEST(ControlToken, SessionIdsAre32LowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = new_session_id();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// The text is cut to its first 64 characters before anything is dropped, and every character
// outside letters, digits, dash and underscore is then left out.
TEST(SessionName, KeepsLettersDigitsDashAndUnderscoreOfTheFirst64Characters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Worked cases: 63 x's plus "!yz" keeps 63 x's, since the 64 characters are the x's and "!",
  // which is dropped, and "yz" lie past the cut; 62 x's, a two-byte character, then "ab" keep 62
  // x's and "a", because the character fills the 63rd place and "b" is the 65th.
  const Case cases[] = {
      {"agent-1_A", "agent-1_A"},
      {"", ""},
      {"!!! ...", ""},
      {"a b/c:d", "abcd"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "!yz", std::string(63, 'x')},
      // Each of these is one character though two bytes: "é" counts once, and is left out.
      {std::string(62, 'x') + "\xC3\xA9" + "ab", std::string(62, 'x') + "a"},
      {"caf\xC3\xA9-2", "caf-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_session_name(c.in), c.out) << c.in;
  // An absent name falls back to "control", but a given empty name stays empty: absent and empty
  // are different inputs.
  EXPECT_EQ(default_session_name(std::nullopt), "control");
  EXPECT_EQ(default_session_name(std::string()), "");
  EXPECT_EQ(default_session_name(std::string("me")), "me");
}

TEST(Sessions, OldestIsTheEarliestLastUse) {
  // An empty table has no oldest session.
  EXPECT_EQ(oldest_session({}), std::nullopt);
  const auto now = std::chrono::steady_clock::now();
  // Each session records its last use; "control:a" at five seconds ago is the earliest, so the
  // key's text plays no part in the choice.
  SessionTable table = {{"b", {now}}, {"control:a", {now - 5s}}, {"c", {now - 1s}}};
  EXPECT_EQ(oldest_session(table), "control:a");
  // A session last used nine seconds ago takes over as the oldest, so the table is searched afresh
  // on each call.
  table["z"] = {now - 9s};
  EXPECT_EQ(oldest_session(table), "z");
}

// compact_json writes keys in sorted order, which puts error before id before jsonrpc and code
// before message, and it sorts an object id's keys as well, a before z in the third case; the id
// itself is kept as given, whether null, a string with its quote escaped, or an object.
TEST(RpcError, IsWrittenErrorIdJsonrpcWithCodeBeforeMessage) {
  EXPECT_EQ(platform::compact_json(rpc_error(nullptr, -32000, "Not found")),
            R"({"error":{"code":-32000,"message":"Not found"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(platform::compact_json(rpc_error("a\"b", -32603, kHubNotListening)),
            R"({"error":{"code":-32603,"message":"Plenark's hub is not listening"},"id":"a\"b","jsonrpc":"2.0"})");
  EXPECT_EQ(platform::compact_json(rpc_error(json::object({{"z", 1}, {"a", 2}}), -32700, "Parse error")),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":{"a":2,"z":1},"jsonrpc":"2.0"})");
}

// nested_deeper_than(text, limit) is true only when the bracket depth passes limit: {"a":[[1]]}
// reaches 3 and is not deeper than 3, while one more array makes 4.
TEST(NestedDepth, CountsBracketsOutsideStrings) {
  EXPECT_FALSE(nested_deeper_than(R"({"a":[[1]]})", 3));
  EXPECT_TRUE(nested_deeper_than(R"({"a":[[[1]]]})", 3));
  // Brackets inside a string do not count, and the escaped quote does not end the string, so only
  // the outer object's single level is seen.
  EXPECT_FALSE(nested_deeper_than(R"({"a":"[[[[[[\"[[[["})", 1));
  // Exactly 2000 levels is not deeper than 2000, while 2001 unclosed openers is: the count needs
  // no closing brackets.
  EXPECT_FALSE(nested_deeper_than(std::string(2000, '[') + std::string(2000, ']'), 2000));
  EXPECT_TRUE(nested_deeper_than(std::string(2001, '{'), 2000));
}

// The suite check comes first, so even "main" outside the suite gets the "off" error; inside the
// suite only the exact label "main" passes, with no trimming and no case folding.
TEST(HubOnly, OutsideTheSuiteThenOnlyTheMainWindow) {
  EXPECT_EQ(hub_only("main", false).error(), "off: not the suite");
  EXPECT_EQ(hub_only("app-notes-1", false).error(), "off: not the suite");
  EXPECT_EQ(hub_only("app-notes-1", true).error(), "not_allowed: only the hub");
  EXPECT_EQ(hub_only("main ", true).error(), "not_allowed: only the hub");
  EXPECT_EQ(hub_only("Main", true).error(), "not_allowed: only the hub");
  EXPECT_TRUE(hub_only("main", true).has_value());
}

// Registers a relay as kr_control_reply finds it: under its relay id, with the channel the relay
// waits on and the JSON-RPC id that error replies carry; the map is changed under pending_mutex.
std::shared_ptr<RelayChannel> add_pending(Control& ctl, std::uint64_t id, json message_id) {
  auto channel = std::make_shared<RelayChannel>();
  std::scoped_lock lock(ctl.pending_mutex);
  ctl.pending.emplace(id, PendingReply{channel, std::move(message_id)});
  return channel;
}

TEST(ControlReply, HandsTheAnswerToTheWaitingRelayOnce) {
  Control ctl;
  auto channel = add_pending(ctl, 5, 9);
  std::optional<RelayMessage> got;
  // The waiter blocks on the channel for up to ten seconds, so the reply below has to wake it from
  // another thread.
  std::thread waiter([&] { got = channel->wait_until(std::chrono::steady_clock::now() + 10s); });
  // The hub's reply command returns null on success and delivers the answer to the waiting relay.
  EXPECT_EQ(kr_control_reply("main", ctl, 5, json{{"result", 1}}, std::nullopt).value(), nullptr);
  waiter.join();
  // Three levels must hold: the wait ended with a message, the message is present, and it carries
  // an answer.
  ASSERT_TRUE(got && got->has_value() && got->value());
  EXPECT_EQ(*got->value(), (json{{"result", 1}}));
  // The entry is removed once it is answered, which is why the second reply below finds nothing.
  EXPECT_TRUE(ctl.pending.empty());
  // A second reply for the same id, and one for an id never relayed, change nothing.
  EXPECT_EQ(kr_control_reply("main", ctl, 5, json{{"result", 2}}, std::nullopt).value(), nullptr);
  EXPECT_EQ(kr_control_reply("main", ctl, 77, json(1), true).value(), nullptr);
}

// With missing set, the relay receives a -32603 JSON-RPC error in place of any answer, its id
// taken from the message id stored for that relay, or null when that id was null.
TEST(ControlReply, MissingListenerAnswersHubNotListeningWithTheMessageId) {
  Control ctl;
  auto with_id = add_pending(ctl, 1, "req-1");
  auto without_id = add_pending(ctl, 2, nullptr);
  ASSERT_TRUE(kr_control_reply("main", ctl, 1, std::nullopt, true));
  // The answer passed together with missing is discarded.
  ASSERT_TRUE(kr_control_reply("main", ctl, 2, json{{"ignored", true}}, true));
  // A deadline of now does not wait, because the message is already in the channel.
  auto a = with_id->wait_until(std::chrono::steady_clock::now());
  auto b = without_id->wait_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(a && a->has_value() && a->value() && b && b->has_value() && b->value());
  EXPECT_EQ(*a->value(), rpc_error("req-1", -32603, "Plenark's hub is not listening"));
  EXPECT_EQ(*b->value(), rpc_error(nullptr, -32603, "Plenark's hub is not listening"));
}

TEST(ControlReply, NullOrAbsentAnswerIsNoAnswerAndOnlyTheHubMayReply) {
  Control ctl;
  auto channel = add_pending(ctl, 3, 1);
  // A non-hub label is refused before the pending table is touched, so the relay stays registered.
  EXPECT_EQ(kr_control_reply("app-notes-1", ctl, 3, json(1), std::nullopt).error(), "not_allowed: only the hub");
  EXPECT_EQ(ctl.pending.size(), 1u);
  // An explicit JSON null with missing false reaches the relay as no answer at all, the same as an
  // absent answer.
  ASSERT_TRUE(kr_control_reply("main", ctl, 3, json(nullptr), false));
  auto got = channel->wait_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(got->value(), std::nullopt);
}

// What a page's process writes on a relay's own socket, read by the rules of kr_control_reply.
TEST(RelayAnswer, ReadByTheReplyCommandsRulesForThatRelayOnly) {
  // hub_missing is what missing:true turns any answer into for relay 5 with message id "req-5".
  const json hub_missing = rpc_error("req-5", -32603, "Plenark's hub is not listening");
  struct Case {
    const char* text;
    std::optional<PageAnswer> expected;  // none: ignored, as if never sent
  };
  // The cases pin down these rules: 0, false and "" are answers; an absent or null answer is an
  // empty PageAnswer; missing:true replaces the answer with hub_missing, while false or null is
  // ignored; other members and surrounding whitespace are allowed; the id must be a plain
  // non-negative integer equal to 5, and 18446744073709551621, which is 2^64 + 5, is refused
  // rather than wrapped to 5; any duplicate key, non-object, trailing text, truncation, byte-order
  // mark or invalid UTF-8 makes the text ignored.
  const Case cases[] = {
      {R"({"id":5,"answer":{"result":1,"jsonrpc":"2.0"}})", PageAnswer(json{{"jsonrpc", "2.0"}, {"result", 1}})},
      {R"({"answer":[1,"x"],"id":5})", PageAnswer(json::array({1, "x"}))},
      {R"({"id":5,"answer":0})", PageAnswer(json(0))},
      {R"({"id":5,"answer":false})", PageAnswer(json(false))},
      {R"({"id":5,"answer":""})", PageAnswer(json(""))},
      {R"({"id":5})", PageAnswer()},
      {R"({"id":5,"answer":null})", PageAnswer()},
      {R"({"id":5,"answer":null,"missing":true})", PageAnswer(hub_missing)},
      {R"({"id":5,"answer":{"x":1},"missing":true})", PageAnswer(hub_missing)},
      {R"({"id":5,"answer":2,"missing":false})", PageAnswer(json(2))},
      {R"({"id":5,"answer":2,"missing":null})", PageAnswer(json(2))},
      {R"({"id":5,"other":{"deep":[1]},"answer":3})", PageAnswer(json(3))},
      {" {\"id\":5,\"answer\":4}\n", PageAnswer(json(4))},
      // Another relay's id, or no id a relay can have.
      {R"({"id":6,"answer":1})", std::nullopt},
      {R"({"answer":1})", std::nullopt},
      {R"({"id":"5","answer":1})", std::nullopt},
      {R"({"id":5.5,"answer":1})", std::nullopt},
      {R"({"id":5e0,"answer":1})", std::nullopt},
      {R"({"id":-5,"answer":1})", std::nullopt},
      {R"({"id":null,"answer":1})", std::nullopt},
      {R"({"id":18446744073709551621,"answer":1})", std::nullopt},
      // Arguments the command refuses.
      {R"({"id":5,"missing":"yes"})", std::nullopt},
      {R"({"id":5,"missing":1})", std::nullopt},
      {R"({"id":5,"id":5,"answer":1})", std::nullopt},
      {R"({"id":5,"answer":1,"answer":2})", std::nullopt},
      // Texts that are no argument object at all.
      {R"([5,1,false])", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {R"({"id":5,"answer":1} {"id":5})", std::nullopt},
      {R"({"id":5,"answer":1)", std::nullopt},
      {"\xEF\xBB\xBF{\"id\":5}", std::nullopt},
      {"{\"id\":5,\"answer\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_relay_answer(c.text, 5, "req-5"), c.expected) << c.text;
  }
}

// The bridge writes {"id":N,"answer":V}, a form read without the strict reader's tree: whatever V
// is, it reads as it does with the members the other way round, which only the strict reader reads.
TEST(RelayAnswer, TheBridgesFormReadsAsAnyOtherOrder) {
  // Values where a reader that skips the parse tree could part from the strict one: duplicate
  // keys, paired and lone surrogate escapes, raw invalid bytes, a tab in a string, a byte-order
  // mark, surrounding spaces, a leading zero, -0, numbers beyond double and uint64, a trailing
  // comma, a misspelled literal, text that would smuggle in a second answer or a missing member or
  // close the envelope early, a comment, nothing at all, and depths one below and at
  // kMaxAnswerDepth.
  const std::string values[] = {
      R"({"a":1,"a":2})", R"("\u00e9\ud83d\ude00")", R"("\ud800")", R"("\udc00x")", "\"\xff\"", "\"\xc3\"",
      "\"a\tb\"", "\xEF\xBB\xBF" "1", "1 ", " 1", "01", "-0", "1e400", "18446744073709551616", "[1,]", "{}",
      "null", "nul", "1,\"answer\":2", "1,\"missing\":true", "1}{\"id\":5", "/*c*/1", "",
      std::string(kMaxAnswerDepth - 1, '[') + std::string(kMaxAnswerDepth - 1, ']'),
      std::string(kMaxAnswerDepth, '[') + std::string(kMaxAnswerDepth, ']'),
  };
  for (const std::string& v : values) {
    // A null message id keeps the two readings comparable whatever missing does.
    const auto bridge = read_relay_answer(R"({"id":5,"answer":)" + v + "}", 5, nullptr);
    EXPECT_EQ(bridge, read_relay_answer(R"({"answer":)" + v + R"(,"id":5})", 5, nullptr)) << v;
  }
  // The id must be written as the relay's number itself: a leading zero, a decimal point, a sign
  // or another number is refused even in the bridge's order.
  for (const char* id : {"05", "5.0", "-5", "6"})
    EXPECT_EQ(read_relay_answer(std::string(R"({"id":)") + id + R"(,"answer":1})", 5, nullptr), std::nullopt) << id;
}

TEST(RelayAnswer, HubNotListeningCarriesTheMessagesIdOrNull) {
  const std::string text = R"({"id":9,"answer":null,"missing":true})";
  // The hub-not-listening error takes the message id passed in, 42 or null, never the relay id 9.
  EXPECT_EQ(read_relay_answer(text, 9, 42), PageAnswer(rpc_error(42, -32603, "Plenark's hub is not listening")));
  EXPECT_EQ(read_relay_answer(text, 9, nullptr),
            PageAnswer(rpc_error(nullptr, -32603, "Plenark's hub is not listening")));
}

TEST(RelayAnswer, AnswersAsDeepAsRelayedMessagesAreReadAndDeeperOnesIgnored) {
  // The envelope object adds one level above the answer's depth arrays.
  const auto answer_of_depth = [](std::size_t depth) {
    return R"({"id":1,"answer":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // An answer that holds the deepest message the endpoint relays, within an envelope or two.
  const auto deep = read_relay_answer(answer_of_depth(kMaxDepth + 8), 1, nullptr);
  // kMaxDepth + 8 arrays plus the envelope are still read, so answers have room above the depth of
  // the deepest relayed message.
  ASSERT_TRUE(deep.has_value() && deep->has_value());
  EXPECT_TRUE((*deep)->is_array());
  // At kMaxAnswerDepth arrays the envelope makes one level too many and the text is ignored, as is
  // a text 200000 levels deep.
  EXPECT_FALSE(read_relay_answer(answer_of_depth(kMaxAnswerDepth), 1, nullptr).has_value());
  EXPECT_FALSE(read_relay_answer(answer_of_depth(200000), 1, nullptr).has_value());
}

// An answer socket as the relay and the page's process hold it: the shell's end and the page's.
struct AnswerPair {
  // The shell's end, where the relay waits.
  platform::UniqueFd shell{-1};
  // The page's end, where answers are written.
  platform::UniqueFd page{-1};
  AnswerPair() {
    std::array<int, 2> fds{};
    // SEQPACKET keeps each answer a separate packet, and nonblocking ends let a full socket show
    // as WouldBlock instead of stalling the test.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds.data()), 0);
    shell = platform::UniqueFd(fds[0]);
    page = platform::UniqueFd(fds[1]);
  }
  // As the page's extension sends an answer.
  platform::wire::SendResult answer(std::uint64_t relay_id, std::string_view text) {
    // A packet that meets a full socket stays queued in outbox instead of being lost, to be sent
    // by a later flush.
    return outbox.send(page.get(), platform::wire::relay_answer_packet(relay_id, text), {});
  }
  platform::wire::Outbox outbox;
};

using Waited = std::expected<PageAnswer, AnswerWaitEnd>;

// Waits as a relay whose message id is "req"; the 20 second default is only a guard, since every
// test here expects its outcome long before it.
Waited wait_briefly(AnswerPair& pair, std::uint64_t relay_id, std::chrono::milliseconds within = 20s) {
  return wait_for_answer(pair.shell.get(), relay_id, "req", std::chrono::steady_clock::now() + within);
}

TEST(RelayWait, LateAnswersOfOtherRelaysAreReadPastAndTheOwnOneIsTaken) {
  AnswerPair pair;
  // Packets for relays 3 and 4 sit ahead of relay 5's; the wait for 5 reads past them, even the
  // one that is not JSON, because their headers name another relay.
  pair.answer(3, R"({"id":3,"answer":"late"})");
  pair.answer(4, "not even JSON");
  pair.answer(5, R"({"id":5,"answer":{"b":1,"a":2}})");
  // JSON object equality ignores member order, so {"b":1,"a":2} matches.
  EXPECT_EQ(wait_briefly(pair, 5), Waited(PageAnswer(json{{"a", 2}, {"b", 1}})));
  // The first wait consumed the earlier packets, so the wait for 6 takes its own packet directly
  // and reads its null answer as none.
  pair.answer(6, R"({"id":6,"answer":null})");
  EXPECT_EQ(wait_briefly(pair, 6), Waited(PageAnswer()));
}

// Every answer that the shell cannot take ends its relay as soon as it comes, and so does a
// socket that the page's process closed or broke; only silence waits for the deadline.
TEST(RelayWait, WhatCannotBeTakenEndsTheWaitAtOnce) {
  const auto deep = [](std::size_t depth) {
    return R"({"id":1,"answer":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    AnswerWaitEnd end;
  };
  // Each case sends one packet whose header names relay 1, so none is read past; in the case with
  // id 2 only the text disagrees, and that is refused, not skipped.
  const Case cases[] = {
      {"a lone surrogate, as JSON.stringify writes it", R"({"id":1,"answer":"\ud83d"})", AnswerWaitEnd::refused},
      {"deeper than the reader goes", deep(kMaxAnswerDepth), AnswerWaitEnd::refused},
      {"another relay's id in the text", R"({"id":2,"answer":1})", AnswerWaitEnd::refused},
      {"no JSON", "{\"id\":1,\"answer\":", AnswerWaitEnd::refused},
      {"longer than the bound", R"({"id":1,"answer":")" + std::string(kMaxAnswerBytes, 'x') + "\"}",
       AnswerWaitEnd::refused},
  };
  for (const Case& c : cases) {
    AnswerPair pair;
    ASSERT_EQ(pair.answer(1, c.text), platform::wire::SendResult::Sent) << c.name;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_briefly(pair, 1), Waited(std::unexpected(c.end))) << c.name;
    // Ending well under ten seconds shows the wait did not run on to its 20 second deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
  // The deepest answer that is taken, beside the first that is not.
  AnswerPair pair;
  // kMaxAnswerDepth - 1 arrays plus the envelope is the deepest text taken.
  pair.answer(1, deep(kMaxAnswerDepth - 1));
  const auto deepest = wait_briefly(pair, 1);
  ASSERT_TRUE(deepest.has_value() && deepest->has_value());
  EXPECT_TRUE((*deepest)->is_array());

  AnswerPair closed;
  // Relay 9's answer goes out before the page's end is closed; after it, the wait for relay 1
  // meets the closed peer and ends as broken, not timed out.
  closed.answer(9, R"({"id":9,"answer":1})");
  (void)closed.page.close();
  EXPECT_EQ(wait_briefly(closed, 1), Waited(std::unexpected(AnswerWaitEnd::broken)));

  AnswerPair torn;
  platform::wire::Outbox raw;
  // "short" is sent as a bare packet without relay_answer_packet's framing, so it cannot be
  // decoded as a relay reply and the socket counts as broken.
  raw.send(torn.page.get(), "short", {});
  EXPECT_EQ(wait_briefly(torn, 1), Waited(std::unexpected(AnswerWaitEnd::broken)));

  // A packet longer than any answer the page's process sends is not read at all.
  AnswerPair oversized;
  // The text is long enough that header plus text come to kMaxRelayAnswerPacket + 1 bytes, one
  // past the largest packet.
  const std::string text(platform::wire::kMaxRelayAnswerPacket + 1 - platform::wire::kRelayReplyHeadSize, 'x');
  const platform::wire::RelayReply too_long = platform::wire::RelayAnswer{.relay = 1, .text = text};
  // encode builds the packet as it stands, whereas relay_answer_packet turns an overlong text into
  // a refusal, as a later test shows.
  raw.send(oversized.page.get(), platform::wire::encode(too_long), {});
  EXPECT_EQ(wait_briefly(oversized, 1), Waited(std::unexpected(AnswerWaitEnd::broken)));

  AnswerPair silent;
  // With nothing sent, only the 50 ms deadline ends the wait.
  EXPECT_EQ(wait_briefly(silent, 1, 50ms), Waited(std::unexpected(AnswerWaitEnd::timed_out)));
}

TEST(RelayWait, ARefusalEndsItsOwnRelayAndIsReadPastByOthers) {
  AnswerPair pair;
  (void)pair.outbox.send(pair.page.get(), platform::wire::relay_refusal_packet(2, "the answer could not be sent"), {});
  // The refusal for relay 2 just before this is read past like any other relay's packet.
  pair.answer(3, R"({"id":3,"answer":true})");
  EXPECT_EQ(wait_briefly(pair, 3), Waited(PageAnswer(json(true))));
  (void)pair.outbox.send(pair.page.get(), platform::wire::relay_refusal_packet(4, "the answer is too large"), {});
  // A refusal for the awaited relay ends its wait as refused.
  EXPECT_EQ(wait_briefly(pair, 4), Waited(std::unexpected(AnswerWaitEnd::refused)));
}

TEST(RelayWait, TheLongestAnswerTextIsSentAndOneByteMoreGoesAsARefusal) {
  const std::string head = R"({"id":1,"answer":")";
  // The head is 18 characters and the closing quote and brace are 2, so the run of x's is
  // kMaxAnswerBytes - 20 long and the whole text exactly kMaxAnswerBytes.
  const std::string longest = head + std::string(kMaxAnswerBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), kMaxAnswerBytes);
  AnswerPair pair;
  pair.answer(1, longest);
  const auto taken = wait_briefly(pair, 1);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  // The answer is the string of x's, its length checked against the same sum.
  EXPECT_EQ((*taken)->get_ref<const std::string&>().size(), kMaxAnswerBytes - head.size() - 2);

  // One byte over kMaxAnswerBytes makes relay_answer_packet produce a refusal packet instead of an
  // answer.
  const auto refusal = platform::wire::decode_relay_reply(platform::wire::relay_answer_packet(1, longest + " "));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(std::holds_alternative<platform::wire::RelayRefusal>(*refusal));
}

// A socket that late answers filled while no relay read it has no room for the next answer: the
// page's process keeps it and sends it once the relay that waits there has read the others.
TEST(RelayWait, AnAnswerThatMeetsAFullSocketArrivesOnceTheRelayReads) {
  AnswerPair pair;
  std::uint64_t late = 100;
  const std::string filler(8000, 'x');
  // 8000-byte answers for relays 100 upward are sent until one does not go out at once, leaving
  // the socket full.
  while (pair.answer(late, R"({"id":)" + std::to_string(late) + R"(,"answer":")" + filler + "\"}") ==
         platform::wire::SendResult::Sent)
    ++late;
  // Relay 7's answer now waits in outbox behind the answer that did not fit.
  ASSERT_EQ(pair.answer(7, R"({"id":7,"answer":"mine"})"), platform::wire::SendResult::WouldBlock);
  // The page's main loop: sends what waits whenever the socket has room.
  std::thread page([&pair] {
    // Keeps flushing until outbox is empty, polling up to ten seconds for room each time; the
    // relay's reads below are what make that room.
    while (!pair.outbox.empty()) {
      pollfd room{.fd = pair.page.get(), .events = POLLOUT, .revents = 0};
      // Returns on a poll timeout or error, so the join below cannot hang.
      if (::poll(&room, 1, 10000) <= 0) return;
      (void)pair.outbox.flush(pair.page.get());
    }
  });
  // The wait reads past every filler packet, which frees space for the flush to deliver relay 7's
  // answer.
  EXPECT_EQ(wait_briefly(pair, 7), Waited(PageAnswer(json("mine"))));
  page.join();
  // late above 101 means at least two fillers went out, so several late answers were queued ahead
  // of relay 7's.
  EXPECT_GT(late, 101u);
}

TEST(ControlCommands, WhileStoppedDescribeDropAndRekey) {
  Control ctl;
  // suite and plain differ only in the third argument, and plain is the one refused as not the
  // suite.
  windows::Suite suite("/nowhere", std::nullopt, true, {});
  windows::Suite plain("/nowhere", std::nullopt, false, {});
  // With no server, describe reports only running false, stop returns null, and dropping a session
  // reports false.
  EXPECT_EQ(platform::compact_json(kr_control_server("main", suite, ctl).value()), R"({"running":false})");
  EXPECT_EQ(kr_control_stop("main", suite, ctl).value(), nullptr);
  EXPECT_EQ(kr_control_drop_session("main", suite, ctl, "control:control").value(), false);
  // A new token is made and remembered even while no server runs.
  const auto token = kr_control_new_token("main", suite, ctl).value();
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(token.get<std::string>().size(), 43u);
  EXPECT_EQ(ctl.remembered_token, token.get<std::string>());
  // Refused calls, whether outside the suite or from a non-hub label, leave the remembered token
  // unchanged.
  EXPECT_EQ(kr_control_new_token("main", plain, ctl).error(), "off: not the suite");
  EXPECT_EQ(kr_control_server("app-cal-2", suite, ctl).error(), "not_allowed: only the hub");
  EXPECT_EQ(ctl.remembered_token, token.get<std::string>());
}

// A control server whose listening socket has failed after its start, as the accept of a broken
// socket makes it: shut down behind the server's back.
std::shared_ptr<ControlServer> failed_server(std::string token) {
  // The socket is bound to loopback with port zero, so the system picks a free port.
  platform::UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns null on a bind or listen failure, which the caller's ASSERT turns into a test failure.
  if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listening.get(), 4) != 0)
    return nullptr;
  // A second descriptor for the same socket lets the test shut it down without going through the
  // server.
  const platform::UniqueFd behind(::dup(listening.get()));
  auto http = platform::HttpServer::on_socket(std::move(listening));
  // The handler ignores requests; only the listening state matters here.
  if (!http || !(*http)->serve([](std::unique_ptr<platform::IncomingRequest>) {})) return nullptr;
  ::shutdown(behind.get(), SHUT_RDWR);
  // After the shutdown, the server is polled for up to 30 seconds until it reports stopped.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(*http)->stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The port is read before the HTTP server is moved into the ControlServer.
  const auto port = (*http)->port();
  auto server = std::make_shared<ControlServer>(std::move(*http), std::move(token), port);
  // Only a server that reports listener_failed is returned; otherwise the result is null.
  return server->listener_failed() ? server : nullptr;
}

// A server whose listener failed is not described as running, and the next start replaces it with
// a new one that keeps the token.
TEST(ControlCommands, AServerWhoseListenerFailedIsStoppedAndTheNextStartBindsAnew) {
  // The main thread is marked before the App is built; kr_control_start takes that App.
  platform::mark_main_thread();
  auto app = platform::AppBuilder().build({"Control test", "control-test", "1.0.0", "app.korrin.controltest", {}, {}, {}});
  ASSERT_TRUE(app) << app.error();
  Control ctl;
  windows::Suite suite("/nowhere", std::nullopt, true, {});
  // The token made while stopped goes to the failed server, so the test can see a restart keep it.
  const std::string token = kr_control_new_token("main", suite, ctl).value().get<std::string>();
  auto failed = failed_server(token);
  ASSERT_TRUE(failed);
  // A session on the failed server that is expected to be dropped when the server is replaced.
  failed->sessions["control:old"] = ControlSession{std::chrono::steady_clock::now()};
  ctl.server = failed;

  // Describe treats a server whose listener failed as not running.
  EXPECT_EQ(platform::compact_json(kr_control_server("main", suite, ctl).value()), R"({"running":false})");
  const auto started = kr_control_start(**app, "main", suite, ctl);
  // Skips rather than fails when no port in the start command's range is free.
  if (!started && started.error() == "no free port near 47615") GTEST_SKIP() << "every port of the range is taken";
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["token"], token);
  ASSERT_TRUE(ctl.server);
  // A new server replaces the failed one, keeping the same token with a working listener, and the
  // old server's sessions are cleared.
  EXPECT_NE(ctl.server, failed);
  EXPECT_FALSE(ctl.server->listener_failed());
  EXPECT_TRUE(failed->sessions.empty());
  // Describing the running server gives exactly what start returned.
  EXPECT_EQ(platform::compact_json(kr_control_server("main", suite, ctl).value()), platform::compact_json(*started));
  EXPECT_EQ(kr_control_stop("main", suite, ctl).value(), nullptr);
}

}  // namespace
}  // namespace korrin_desktop::control
