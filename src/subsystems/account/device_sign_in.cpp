/*
 * Runs the device-code sign-in. kr_account_sign_in asks the site for a code, publishes the waiting
 * status and opens the approval page. It then starts a detached thread running poll_device_token,
 * which polls the token endpoint until read_token_answer says to store a token or to end. Every
 * attempt carries a number from next_attempt, and cancel, sign-out and a new sign-in each take a
 * fresh one. The poller checks is_current_attempt after each sleep, each answer and the user
 * lookup, and returns without publishing once its number is stale.
 */
#include "account/device_sign_in.hpp"

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "account/site_client.hpp"
#include "account/site_settings.hpp"
#include "account/status_broadcast.hpp"
#include "account/token_store.hpp"
#include "app/app.hpp"
#include "base/ascii.hpp"
#include "desktop/opener.hpp"

namespace korrin_desktop::account {
namespace {

constexpr std::string_view kNoCode = "The website did not give a code. Try again in a minute.";
constexpr std::string_view kExpired = "The code ran out before it was approved. Ask for a new one.";
constexpr std::string_view kDenied = "The sign-in was turned down on the website.";
constexpr std::string_view kFailed = "The sign-in did not work. Try again.";
constexpr std::string_view kNoToken = "The website's answer had no token.";
constexpr std::uint64_t kDefaultLifetime = 600;
constexpr std::uint64_t kDefaultInterval = 5;

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  // Adds with saturation: plus(max - 2, 5) gives max instead of wrapping to 2. This keeps
  // intervals and expires_at from falling back to small values.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The monotonic deadline, `seconds` from now, held at the clock's far end rather than wrapping.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  // Comparing against the remaining room before adding keeps now + seconds from overflowing the
  // time_point. A lifetime of 2^64-1 simply means no deadline.
  if (seconds >= static_cast<std::uint64_t>(room.count())) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

void sleep_seconds(std::uint64_t seconds) {
  // Far beyond any lifetime; keeps the duration from overflowing.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 32;
  std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, kLongest)));
}

std::string host_code(std::string_view code) {
  std::string kept;
  for (char c : code)
    if (platform::is_ascii_alnum(c) || c == '-') kept += c;
  return kept;
}

AccountStatus token_state(Account& acct) {
  return {.state = load_token(acct.identifier) ? "signed_in" : "signed_out"};
}

// Stores the new token; on failure, the detail for the person's message.
std::expected<void, std::string> store_token(const std::string& identifier, const std::string& token) {
  auto entry = token_entry(identifier);
  if (!entry) return std::unexpected("no credential store");
  if (auto set = entry->set_secret(token); !set) return std::unexpected("credential store: " + set.error());
  return {};
}

void start_polling(Account& acct, platform::App& app, std::string device_code, std::uint64_t attempt,
                   std::uint64_t interval, std::uint64_t lifetime) {
  try {
    // app is taken by reference into a detached thread, so it must outlive any poll. The Account
    // is looked up again from app's state inside poll_device_token.
    std::thread(poll_device_token, std::ref(app), std::move(device_code), attempt, interval, lifetime).detach();
  } catch (const std::system_error&) {
    // No thread to poll with: this attempt cannot go on.
    end_sign_in(acct, app, "error", std::string(kFailed));
  }
}

}  // namespace

std::uint64_t first_interval(const nlohmann::json& interval) {
  const auto given = as_count(interval);
  if (!given) return kDefaultInterval;
  // A given 0 becomes 1 so that the poll loop never runs without sleeping. When as_count finds no
  // count, the default of 5 seconds is used.
  return *given == 0 ? 1 : *given;
}

std::uint64_t slow_down_interval(std::uint64_t old, const nlohmann::json& interval) {
  // The interval always grows by at least one second. With old 5 and no site value, the result is
  // max(10, 6) = 10; with old 5 and a site value of 3, it is max(3, 6) = 6.
  const std::uint64_t asked = as_count(interval).value_or(plus(old, 5));
  return std::max(asked, plus(old, 1));
}

std::uint64_t throttled_interval(std::uint64_t old) { return plus(old, 5); }

PollStep read_token_answer(int status, const nlohmann::json& answer, std::uint64_t interval) {
  using Kind = PollStep::Kind;
  if (status == 200) {
    // Any 200 is judged by its body alone. One without data.access_token as text ends the attempt
    // rather than polling again.
    auto token = as_text(field(field(answer, "data"), "access_token"));
    if (!token) return {.kind = Kind::end, .reason = "error", .message = std::string(kNoToken)};
    return {.kind = Kind::token, .token = std::move(*token)};
  }
  // The site's code is checked before the status, so a 429 that carries slow_down or
  // authorization_pending is handled by its code. A missing code becomes an empty text that
  // matches none of the cases.
  const std::string code = as_text(field(answer, "code")).value_or("");
  if (code == "authorization_pending") return {.kind = Kind::wait, .interval = interval};
  if (code == "slow_down") return {.kind = Kind::wait, .interval = slow_down_interval(interval, field(answer, "interval"))};
  if (code == "access_denied") return {.kind = Kind::end, .reason = "denied", .message = std::string(kDenied)};
  if (code == "expired_token") return {.kind = Kind::end, .reason = "expired", .message = std::string(kExpired)};
  // Only a 429 with no recognised code backs off here. Any other answer ends the attempt, with the
  // site's message when it gave one.
  if (status == 429) return {.kind = Kind::wait, .interval = throttled_interval(interval)};
  return {.kind = Kind::end,
          .reason = "error",
          .message = as_text(field(answer, "message")).value_or(std::string(kFailed))};
}

void poll_device_token(platform::App& app, std::string device_code, std::uint64_t attempt, std::uint64_t interval,
                       std::uint64_t lifetime) {
  Account& acct = app.state().get<Account>();
  const auto deadline = deadline_after(lifetime);
  auto client = site_agent();
  for (;;) {
    // Sleeping first honours the site's interval before the first poll as well.
    sleep_seconds(interval);
    if (!acct.is_current_attempt(attempt)) return;
    // The deadline is on the steady clock, so a change to the wall clock neither shortens nor
    // stretches the code's life. An unreachable site is still bounded by it.
    if (std::chrono::steady_clock::now() > deadline) return end_sign_in(acct, app, "expired", std::string(kExpired));
    auto answer = post_json(client, acct.site, "/api/v1/device/token", {{"device_code", device_code}});
    if (!answer) continue;  // the site could not be reached: try again at the same pace
    const nlohmann::json body = read_json_reply(*answer);
    // Whatever the answer holds, a token included, it belongs to an attempt that has ended.
    if (!acct.is_current_attempt(attempt)) return;
    PollStep step = read_token_answer(answer->status, body, interval);
    if (step.kind == PollStep::Kind::wait) {
      interval = step.interval;
      continue;
    }
    if (step.kind == PollStep::Kind::end) return end_sign_in(acct, app, std::move(step.reason), std::move(step.message));
    // The token is stored before the user lookup, so the sign-in holds even when the site cannot
    // name the user. In that case kr_account_status fetches the user later.
    if (auto stored = store_token(acct.identifier, step.token); !stored) {
      // Nothing keeps the token here, so it must not stay valid on the site either.
      (void)revoke_token(acct.site, step.token);
      return end_sign_in(acct, app, "error",
                         "This computer's credential store refused the sign-in (" + stored.error() + ").");
    }
    auto user = fetch_user(acct.site, step.token);
    // A cancel or sign-out during the user lookup (up to a minute) has already said what holds.
    if (!acct.is_current_attempt(attempt)) return;
    return publish_status(acct, app, {.state = "signed_in", .user = user ? std::optional(*user) : std::nullopt});
  }
}

std::expected<AccountStatus, std::string> kr_account_status(Account& acct, platform::App& app) {
  AccountStatus status = acct.status_snapshot();
  // The store and the site are slow: a sign-in or sign-out that lands meanwhile wins, and the
  // answer is then the status it left.
  if (status.state == "unknown") {
    AccountStatus known = status;
    known.state = load_token(acct.identifier) ? "signed_in" : "signed_out";
    // exchange_status replaces the status only if it still equals the snapshot. When it fails,
    // another command has changed the status during the store read, and that newer status is
    // returned instead.
    if (!acct.exchange_status(status, known)) return acct.status_snapshot();
    status = std::move(known);
  }
  // A signed_in status without a user, such as one left by a failed lookup at sign-in, gets its
  // user fetched here. Any failure leaves the status as it was.
  if (status.state == "signed_in" && !status.user) {
    auto token = load_token(acct.identifier);
    if (!token) return status;
    auto user = fetch_user(acct.site, *token);
    if (!user) return status;
    AccountStatus named = status;
    named.user = std::move(*user);
    if (!publish_status_if(acct, app, status, named)) return acct.status_snapshot();
    status = std::move(named);
  }
  return status;
}

std::expected<AccountStatus, std::string> kr_account_sign_in(Account& acct, platform::App& app) {
  if (!acct.enabled) return std::unexpected(std::string(kSignInOff));
  // Taking the new attempt number before the network call makes any earlier poller stop at its
  // next check, even if this request then fails.
  const std::uint64_t attempt = acct.next_attempt();
  auto client = site_agent();
  auto answer = post_json(client, acct.site, "/api/v1/device/code",
                          {{"client_name", acct.device_name}, {"platform", "linux"}});
  if (!answer) return std::unexpected("network: " + answer.error());
  const nlohmann::json body = read_json_reply(*answer);
  const nlohmann::json& data = field(body, "data");
  auto device_code = as_text(field(data, "device_code"));
  if (answer->status != 200 || !device_code) {
    const std::string message = as_text(field(body, "message")).value_or(std::string(kNoCode));
    // A 429 reports throttled. Any other status, or a 200 without a device_code, reports error,
    // using the site's message when one is present.
    end_sign_in(acct, app, answer->status == 429 ? "throttled" : "error", message);
    return std::unexpected(message);
  }
  // A lifetime of 0 from the site is kept as given, so the poller's first deadline check, made
  // after its sleep, ends the attempt as expired.
  const std::uint64_t lifetime = as_count(field(data, "expires_in")).value_or(kDefaultLifetime);
  const std::uint64_t interval = first_interval(field(data, "interval"));
  AccountStatus waiting{.state = "waiting",
                        .code = as_text(field(data, "user_code")),
                        .verification_uri = as_text(field(data, "verification_uri")),
                        .expires_at = plus(unix_now(), lifetime)};
  publish_status(acct, app, waiting);
  // Only the site's own pages are opened in the person's browser.
  if (auto page = as_text(field(data, "verification_uri_complete")); page && page->starts_with(acct.site + "/"))
    (void)app.component<platform::Opener>().open_url(*page);
  start_polling(acct, app, std::move(*device_code), attempt, interval, lifetime);
  return waiting;
}

std::expected<AccountStatus, std::string> kr_account_cancel(Account& acct, platform::App& app) {
  // With sign-in off, cancel and sign-out both succeed with the current status instead of
  // returning an error.
  if (!acct.enabled) return acct.status_snapshot();
  (void)acct.next_attempt();
  AccountStatus status = token_state(acct);
  publish_status(acct, app, status);
  return status;
}

std::expected<AccountStatus, std::string> kr_account_sign_out(Account& acct, platform::App& app) {
  if (!acct.enabled) return acct.status_snapshot();
  (void)acct.next_attempt();
  bool told = true;
  // told stays true when no token is stored, so no message is added. The local token is deleted
  // whether or not the site confirmed the revoke.
  if (auto token = load_token(acct.identifier)) told = revoke_token(acct.site, *token);
  delete_token(acct.identifier);
  AccountStatus status{.state = "signed_out"};
  if (!told)
    status.message = "Signed out on this computer. The website could not be reached: the sign-in is also listed on " +
                     std::string(kSiteHost) + "/account/security, where you can remove it.";
  publish_status(acct, app, status);
  return status;
}

std::expected<void, std::string> kr_account_open_device(Account& acct, platform::App& app) {
  if (!acct.enabled) return std::unexpected(std::string(kSignInOff));
  const AccountStatus status = acct.status_snapshot();
  if (status.state != "waiting" || !status.code) return std::unexpected("no code is waiting");
  return app.component<platform::Opener>().open_url(acct.site + "/device?code=" + host_code(*status.code));
}

}  // namespace korrin_desktop::account
