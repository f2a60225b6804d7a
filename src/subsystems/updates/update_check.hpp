#pragma once
// The update check: asks the update component whether the feed offers a newer version, asks the
// person, and only on "Install now" downloads, verifies, installs and restarts.
//
//   updates::start_auto_check(app);                            // setup: once, 30 s later
//   updates::kr_updates_check(app, std::move(responder));      // the page's request
//
// A check runs as a chain of small steps on the async runtime; its two waits that block (the
// start delay and the person's answer) run on the blocking pool, so neither a worker nor the
// main thread is held while it waits. At most one check runs at a time: the `checking` flag of
// `Updates` is set once the feed is known and cleared at every outcome but a successful
// installation, after which the program restarts.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/invoke.hpp"
#include "net/url.hpp"
#include "updates/updates.hpp"

namespace korrin_desktop::platform {
class App;
}

namespace korrin_desktop::updates {

// A reply word ("off", "busy", "current", "declined") or an error text.
using Outcome = std::expected<std::string, std::string>;
// What a check ends with: an outcome, or none after a successful installation, when the caller
// restarts the program instead of answering.
using CheckEnd = std::optional<Outcome>;
using CheckDone = std::move_only_function<void(CheckEnd)>;

// Whether the person is told that nothing newer exists: on for a requested check, off for the
// automatic one.
enum class Ask { no, yes };

inline constexpr std::chrono::seconds kAutoCheckDelay{30};

// What the update component answered to a check.
struct Offer {
  std::string version;  // the offered version, as the feed names it
};
using CheckAnswer = std::expected<std::optional<Offer>, std::string>;  // none: nothing newer

// The question put to the person: the same text for a requested and an automatic check.
struct Question {
  std::string title;
  std::string text;
  std::string accept_label;
  std::string refuse_label;
};
[[nodiscard]] Question update_question(std::string_view product, std::string_view offered, std::string_view running);
// The no-update notice, shown with the single standard OK button.
struct Notice {
  std::string title;
  std::string text;
};
[[nodiscard]] Notice no_update_notice(std::string_view product, std::string_view running);

// The pieces a check uses, so that the sequence can run against stand-ins. Each network step is
// called on a worker of the runtime and may block there, like the account's HTTPS calls; the
// dialogs return at once. `answer` may come from any thread: a second answer changes nothing, and
// one that never comes (the question was never shown) counts as no.
struct CheckSteps {
  std::string product_name;
  std::string running_version;
  // Sets up an updater for the feed's parsed address and its key as written; an error is the
  // component's own text.
  std::move_only_function<std::expected<void, std::string>(const platform::Url& address, const std::string& pubkey)>
      prepare;
  std::move_only_function<CheckAnswer()> check;
  // Downloads the offered package, verifies its signature and installs it.
  std::move_only_function<std::expected<void, std::string>()> install;
  std::move_only_function<void(Notice)> notify;
  // `answer` gets true only for the accepting button.
  std::move_only_function<void(Question, std::move_only_function<void(bool)> answer)> ask;
  std::chrono::milliseconds delay{0};  // waited on the blocking pool before the check begins
};

// Runs one check with `steps` and hands its end to `done` (on a thread of the runtime).
void run_check(Updates& up, CheckSteps steps, Ask ask, CheckDone done);

// Clears the running flag and passes the outcome through unchanged.
[[nodiscard]] Outcome finish_check(Updates& up, Outcome outcome);

// The real check against the application's update component and dialogs.
void check_for_update(platform::App& app, Ask ask, CheckDone done);

// The page's `updates.check`: a reply word resolves the call, an error text rejects it, and after
// a successful installation the program restarts without answering.
void kr_updates_check(platform::App& app, platform::InvokeResponder responder);

// The automatic check: waits 30 seconds on the blocking pool, checks without the no-update
// notice, and drops its outcome. Started once by the setup hook; nothing waits for it.
void start_auto_check(platform::App& app);

}  // namespace korrin_desktop::updates
