// The account's pure rules: the device name, the status JSON, the attempt numbers, the token
// prefix, reading the site's answers and the polling intervals.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "account/account_status.hpp"
#include "account/device_name.hpp"
#include "account/device_sign_in.hpp"
#include "account/site_client.hpp"
#include "account/token_store.hpp"

namespace korrin_desktop::account {
namespace {

using nlohmann::json;

// One device_name case: the environment it can see, the text the hostname file would hold, and the
// expected name. The map uses a transparent comparator so the lookup below can search with a
// string_view.
struct DeviceCase {
  std::map<std::string, std::string, std::less<>> env;
  std::string hostname_file;
  std::string expected;
};

TEST(DeviceName, TakesTheFirstHostSourceAndKeepsFortySafeCharacters) {
  const std::string sixty(60, 'h');
  const std::vector<DeviceCase> cases = {
      {{{"COMPUTERNAME", "pc1"}, {"HOSTNAME", "other"}}, "file", "Dunmere (pc1)"},
      // A set but empty variable still counts, even with HOSTNAME set.
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "other"}}, "file", "Dunmere"},
      {{{"HOSTNAME", "box"}}, "file", "Dunmere (box)"},
      // Not UTF-8: falls through to the next source.
      {{{"COMPUTERNAME", "\xff\xfe"}, {"HOSTNAME", "box"}}, "file", "Dunmere (box)"},
      {{}, " \n my host_01.local\n", "Dunmere (myhost01.local)"},
      {{}, "", "Dunmere"},
      {{}, "___ !!", "Dunmere"},
      {{{"HOSTNAME", sixty}}, "", "Dunmere (" + std::string(40, 'h') + ")"},
      // The limit counts kept characters, not characters read.
      {{{"HOSTNAME", "_" + std::string(39, 'a') + "__bc"}}, "", "Dunmere (" + std::string(39, 'a') + "b)"},
      {{{"HOSTNAME", "h\xc3\xa9te"}}, "", "Dunmere (hte)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own lookup over its map. An absent variable reads as nullopt, while a set
    // but empty one reads as an empty string; the second case depends on that difference.
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(device_name("Dunmere", env, [&] { return c.hostname_file; }), c.expected) << c.hostname_file;
  }
}

// status_json writes every key, with null for whatever the status leaves unset, and always in this
// order. The third case checks that the quotes and the newline in the message come out escaped.
TEST(AccountStatus, WritesAllSevenKeysInOrderWithNulls) {
  EXPECT_EQ(status_json({.state = "unknown"}),
            R"({"state":"unknown","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})");
  EXPECT_EQ(status_json({.state = "waiting",
                         .code = "AB-12",
                         .verification_uri = "https://korrin.app/device",
                         .expires_at = 1765000000}),
            R"({"state":"waiting","user":null,"code":"AB-12","verificationUri":"https://korrin.app/device","expiresAt":1765000000,"reason":null,"message":null})");
  EXPECT_EQ(status_json({.state = "signed_out", .reason = "error", .message = "Say \"hi\"\n"}),
            R"({"state":"signed_out","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":"error","message":"Say \"hi\"\n"})");
}

TEST(AccountStatus, UserIsEmailThenNameWithNullForWhatTheSiteLacks) {
  EXPECT_EQ(status_json({.state = "signed_in", .user = account_user(json{{"email", "a@b.c"}, {"id", 7}})}),
            R"({"state":"signed_in","user":{"email":"a@b.c","name":null},"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})");
  // account_user accepts any JSON. A non-object gives both keys as null. Values pass through
  // whatever their type, as the number email below shows, and extra keys such as id are dropped.
  EXPECT_EQ(account_user(json("not an object")), (json{{"email", nullptr}, {"name", nullptr}}));
  EXPECT_EQ(account_user(json{{"name", json{{"first", "A"}}}, {"email", 5}}),
            (json{{"email", 5}, {"name", json{{"first", "A"}}}}));
}

TEST(Account, StartsUnknownOrOffAndNumbersAttempts) {
  Account on("https://korrin.app", "app.korrin.dunmere", "Dunmere", true);
  Account off("https://korrin.app", "app.korrin.dunmere", "Dunmere", false);
  EXPECT_EQ(on.status_snapshot(), AccountStatus{.state = "unknown"});
  EXPECT_EQ(off.status_snapshot(), AccountStatus{.state = "off"});
  // Attempt numbers start at 1, and each call to next_attempt makes the new number current, so
  // only the latest one passes is_current_attempt.
  EXPECT_EQ(on.next_attempt(), 1u);
  EXPECT_EQ(on.next_attempt(), 2u);
  EXPECT_FALSE(on.is_current_attempt(1));
  EXPECT_TRUE(on.is_current_attempt(2));
}

TEST(Account, ExchangeReplacesOnlyTheStatusItWasGiven) {
  Account acct("https://korrin.app", "app.korrin.dunmere", "Dunmere", true);
  const AccountStatus unknown{.state = "unknown"};
  const AccountStatus waiting{.state = "waiting", .code = "AB-12"};
  acct.store_status(waiting);
  // exchange_status works as a compare-and-swap on the whole status. The expected value must equal
  // the stored one, here the waiting status with its code, or nothing changes and false comes
  // back.
  EXPECT_FALSE(acct.exchange_status(unknown, {.state = "signed_out"}));
  EXPECT_EQ(acct.status_snapshot(), waiting);
  EXPECT_TRUE(acct.exchange_status(waiting, {.state = "signed_out"}));
  EXPECT_EQ(acct.status_snapshot(), AccountStatus{.state = "signed_out"});
}

TEST(TokenStore, CountsOnlyValuesWithTheFourCharacterPrefix) {
  EXPECT_TRUE(has_token_prefix("kru_abc", "kru_"));
  // The prefix alone counts as a token. Anything shorter, or with other first characters, does
  // not, and neither does an empty value.
  EXPECT_TRUE(has_token_prefix("kru_", "kru_"));
  EXPECT_FALSE(has_token_prefix("kru", "kru_"));
  EXPECT_FALSE(has_token_prefix("krx_abc", "kru_"));
  EXPECT_FALSE(has_token_prefix("", "kru_"));
}

TEST(SiteClient, ReadsAnswersAsOneJsonValueWithinTenMebibytes) {
  platform::HttpResponse answer;
  // Whitespace around a single JSON value is allowed. Trailing text, a non-JSON page and a body
  // flagged too large each give null rather than an error; the flag wins even over a body that
  // parses.
  answer.body = " {\"data\":{\"a\":1}} \n";
  EXPECT_EQ(read_json_reply(answer), (json{{"data", {{"a", 1}}}}));
  answer.body = "{\"a\":1} x";
  EXPECT_TRUE(read_json_reply(answer).is_null());
  answer.body = "<html>oops</html>";
  EXPECT_TRUE(read_json_reply(answer).is_null());
  answer.body = "{}";
  answer.body_too_large = true;
  EXPECT_TRUE(read_json_reply(answer).is_null());
}

TEST(SiteClient, FieldsCountAsTextOrNumberOnlyWithTheRightType) {
  const json answer = json::parse(R"({"s":"x","n":3,"neg":-1,"frac":1.5,"digits":"12","obj":{"k":"v"}})");
  EXPECT_EQ(as_text(field(answer, "s")), "x");
  // No type is converted: a number is not text, and only a non-negative integer counts. A string
  // of digits, a fraction and a negative number all give nullopt.
  EXPECT_EQ(as_text(field(answer, "n")), std::nullopt);
  EXPECT_EQ(as_count(field(answer, "n")), 3u);
  EXPECT_EQ(as_count(field(answer, "neg")), std::nullopt);
  EXPECT_EQ(as_count(field(answer, "frac")), std::nullopt);
  EXPECT_EQ(as_count(field(answer, "digits")), std::nullopt);
  EXPECT_EQ(as_text(field(field(answer, "obj"), "k")), "v");
  // field on a missing key or on null gives null, so lookups chain without checks.
  EXPECT_TRUE(field(field(answer, "missing"), "k").is_null());
  EXPECT_TRUE(field(json(nullptr), "k").is_null());
}

TEST(DeviceSignIn, IntervalsFollowTheSitesPaceWithinTheShellsRules) {
  // The first interval is 5 when the site gives no usable integer (null, a string, a negative
  // number), and a 0 is raised to 1.
  EXPECT_EQ(first_interval(json(nullptr)), 5u);
  EXPECT_EQ(first_interval(json(0)), 1u);
  EXPECT_EQ(first_interval(json(3)), 3u);
  EXPECT_EQ(first_interval(json("3")), 5u);
  EXPECT_EQ(first_interval(json(-2)), 5u);
  // The cases fit the larger of the site's integer and the current interval plus one: 5 with 2
  // gives 6, and 5 with 12 gives 12. With no integer, including 1.5, the interval doubles from 5
  // to 10.
  EXPECT_EQ(slow_down_interval(5, json(2)), 6u);
  EXPECT_EQ(slow_down_interval(5, json(nullptr)), 10u);
  EXPECT_EQ(slow_down_interval(5, json(12)), 12u);
  EXPECT_EQ(slow_down_interval(5, json(1.5)), 10u);
  EXPECT_EQ(throttled_interval(5), 10u);
  // The doubling saturates at UINT64_MAX instead of wrapping round.
  EXPECT_EQ(throttled_interval(UINT64_MAX), UINT64_MAX);
}

// One token answer: the HTTP status and body given to read_token_answer, and the step it must give
// back. The interval is checked only for wait steps.
struct TokenCase {
  int status;
  const char* answer;
  PollStep::Kind kind;
  std::uint64_t interval;
  const char* reason;
  const char* message;
};

TEST(DeviceSignIn, TokenAnswersDecideTheNextStep) {
  using K = PollStep::Kind;
  const std::vector<TokenCase> cases = {
      {400, R"({"code":"authorization_pending"})", K::wait, 5, "", ""},
      {400, R"({"code":"slow_down","interval":2})", K::wait, 6, "", ""},
      {400, R"({"code":"slow_down"})", K::wait, 10, "", ""},
      {429, R"({"message":"busy"})", K::wait, 10, "", ""},
      {429, "null", K::wait, 10, "", ""},
      {400, R"({"code":"access_denied"})", K::end, 0, "denied", "The sign-in was turned down on the website."},
      {400, R"({"code":"expired_token"})", K::end, 0, "expired",
       "The code ran out before it was approved. Ask for a new one."},
      {400, R"({"code":"whatever","message":"Site says no."})", K::end, 0, "error", "Site says no."},
      {500, "null", K::end, 0, "error", "The sign-in did not work. Try again."},
      // Compared exactly: case counts.
      {400, R"({"code":"Authorization_Pending"})", K::end, 0, "error", "The sign-in did not work. Try again."},
      {200, R"({"data":{}})", K::end, 0, "error", "The website's answer had no token."},
      {200, R"({"data":{"access_token":5}})", K::end, 0, "error", "The website's answer had no token."},
  };
  for (const auto& c : cases) {
    // Every case starts from a current interval of 5. Pending keeps it, slow_down with 2 gives 6,
    // and a 429 with or without a body doubles it to 10.
    const PollStep step = read_token_answer(c.status, json::parse(c.answer), 5);
    EXPECT_EQ(step.kind, c.kind) << c.answer;
    if (c.kind == K::wait) {
      EXPECT_EQ(step.interval, c.interval) << c.answer;
    }
    EXPECT_EQ(step.reason, c.reason) << c.answer;
    EXPECT_EQ(step.message, c.message) << c.answer;
  }
  // A 200 whose data.access_token is a string ends in a token step that carries that string
  // unchanged.
  const PollStep token = read_token_answer(200, json::parse(R"({"data":{"access_token":"kru_x"}})"), 5);
  EXPECT_EQ(token.kind, K::token);
  EXPECT_EQ(token.token, "kru_x");
}

}  // namespace
}  // namespace korrin_desktop::account
