/*
 * Tests run_check, the asynchronous update check, by driving it through CheckSteps callbacks that
 * record each call in a shared Scene and return the answers the Scene holds. A check with a feed
 * calls prepare with the parsed address and the key, then check. It then ends as current, or asks
 * the question and waits without a deadline for the answer, after which it installs or declines.
 * Every end reaches the completion callback as a CheckEnd. Updates carries the checking() flag
 * that makes an overlapping check end as "busy"; the tests expect it cleared on every end except a
 * successful install. Futures waited on for at most 10 seconds turn a check that never ends into a
 * test failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updates/update_check.hpp"
#include "updates/updates.hpp"

namespace korrin_desktop::updates {
namespace {

using namespace std::chrono_literals;

// What the stand-ins of the update component and the dialogs saw, and what they answer.
struct Scene {
  // Only calls is guarded, and only through record.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<Question> question;
  std::optional<Notice> notice;
  // The test calls this with true or false. Setting it to nullptr destroys the callback without
  // calling it, which the check treats as a refusal.
  std::move_only_function<void(bool)> answer;  // the open question's callback
  // Set by ask. A second question on the same Scene would make set_value throw std::future_error,
  // so each Scene serves one question at most.
  std::promise<void> asked;

  std::expected<void, std::string> prepared;
  // An empty optional means nothing newer is offered, which ends as "current".
  CheckAnswer checked = std::optional<Offer>{};
  std::expected<void, std::string> installed;

  void record(std::string call) {
    std::scoped_lock lock(mutex);
    calls.push_back(std::move(call));
  }
};

// The product name and running version feed the notice and question texts checked below. A zero
// delay lets checks start at once.
CheckSteps steps_for(const std::shared_ptr<Scene>& scene) {
  return CheckSteps{
      .product_name = "Dunmere",
      .running_version = "0.4.0",
      .prepare = [scene](const platform::Url& address, const std::string& key) {
        scene->record("prepare " + address.href() + " " + key);
        return scene->prepared;
      },
      .check = [scene] {
        scene->record("check");
        return scene->checked;
      },
      .install = [scene] {
        scene->record("install");
        return scene->installed;
      },
      .notify = [scene](Notice notice) { scene->notice = std::move(notice); },
      .ask = [scene](Question question, std::move_only_function<void(bool)> answer) {
        scene->question = std::move(question);
        scene->answer = std::move(answer);
        scene->asked.set_value();
      },
      .delay = 0ms,
  };
}

// Runs a check to its end and returns it.
CheckEnd run(Updates& up, const std::shared_ptr<Scene>& scene, Ask ask = Ask::yes) {
  std::promise<CheckEnd> ended;
  auto result = ended.get_future();
  run_check(up, steps_for(scene), ask, [&ended](CheckEnd end) { ended.set_value(std::move(end)); });
  if (result.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the check never ended";
  return result.get();
}

// Starts a check that will stop at the question; answer it through scene->answer.
std::future<CheckEnd> start_until_question(Updates& up, const std::shared_ptr<Scene>& scene) {
  // The promise is shared because the completion callback fires only after the question is
  // answered, which is after this function has returned.
  auto ended = std::make_shared<std::promise<CheckEnd>>();
  auto result = ended->get_future();
  auto asked = scene->asked.get_future();
  run_check(up, steps_for(scene), Ask::yes, [ended](CheckEnd end) { ended->set_value(std::move(end)); });
  // Once ask has run, scene->question and scene->answer are both set, so the caller can read and
  // answer them.
  EXPECT_EQ(asked.wait_for(10s), std::future_status::ready);
  return result;
}

// The {{target}} placeholder is left as written; the prepare call shows it percent-encoded.
std::shared_ptr<Updates> with_feed(std::string endpoint = "https://u.example/{{target}}/f.json") {
  return std::make_shared<Updates>(UpdateConfig{std::move(endpoint), "KEY", false}, std::nullopt, std::nullopt);
}

std::shared_ptr<Scene> offering(std::string version) {
  auto scene = std::make_shared<Scene>();
  scene->checked = std::optional<Offer>{Offer{std::move(version)}};
  return scene;
}

// An Outcome is either a word or an error text. A successful install ends with a CheckEnd that
// holds no Outcome at all.
CheckEnd word(std::string w) { return Outcome(std::move(w)); }
CheckEnd error(std::string e) { return Outcome(std::unexpected(std::move(e))); }

// No configuration means no feed, so the check ends as "off" without calling any step.
TEST(UpdateCheck, WithoutAFeedAnswersOffAndTouchesNothing) {
  Updates up(std::nullopt, std::nullopt, std::nullopt);
  auto scene = std::make_shared<Scene>();
  EXPECT_EQ(run(up, scene), word("off"));
  EXPECT_TRUE(scene->calls.empty());
  EXPECT_FALSE(up.checking());
}

// Ask::yes shows a notice when nothing is newer; Ask::no, used for automatic checks, stays silent.
TEST(UpdateCheck, NothingNewerIsCurrentWithANoticeOnlyWhenAsked) {
  auto up = with_feed();
  auto scene = std::make_shared<Scene>();
  EXPECT_EQ(run(*up, scene), word("current"));
  ASSERT_TRUE(scene->notice);
  EXPECT_EQ(scene->notice->title, "No update");
  EXPECT_EQ(scene->notice->text, "Dunmere 0.4.0 is the newest version.");
  EXPECT_FALSE(scene->question);
  EXPECT_FALSE(up->checking());

  auto automatic = std::make_shared<Scene>();
  EXPECT_EQ(run(*up, automatic, Ask::no), word("current"));
  EXPECT_FALSE(automatic->notice);
}

// The host is lowercased and the braces percent-encoded, while the key is passed on with its blank
// and newline intact. That is why the recorded call has two spaces: the separator and the key's
// own.
TEST(UpdateCheck, HandsTheComponentTheParsedAddressAndTheKeyAsWritten) {
  auto up = std::make_shared<Updates>(UpdateConfig{"https://U.example/{{target}}/f.json", " KEY\n", false},
                                      std::nullopt, std::nullopt);
  auto scene = std::make_shared<Scene>();
  (void)run(*up, scene);
  ASSERT_FALSE(scene->calls.empty());
  EXPECT_EQ(scene->calls[0], "prepare https://u.example/%7B%7Btarget%7D%7D/f.json  KEY\n");
}

TEST(UpdateCheck, FailuresAreOutcomesAndClearTheFlag) {
  struct Case {
    std::string label;
    std::string endpoint;
    std::expected<void, std::string> prepared;
    CheckAnswer checked;
    CheckEnd expected;
  };
  const std::vector<Case> cases = {
      {"prefix alone", "https://", {}, std::optional<Offer>{}, error("bad feed address")},
      {"invalid host", "https://exa mple.com/", {}, std::optional<Offer>{}, error("bad feed address")},
      {"component set-up", "https://u.example/", std::unexpected("the key cannot be read"), std::optional<Offer>{},
       error("the key cannot be read")},
      {"feed unreachable", "https://u.example/", {}, std::unexpected("connection refused"),
       error("network: connection refused")},
  };
  for (const auto& c : cases) {
    auto up = with_feed(c.endpoint);
    auto scene = std::make_shared<Scene>();
    scene->prepared = c.prepared;
    scene->checked = c.checked;
    EXPECT_EQ(run(*up, scene), c.expected) << c.label;
    EXPECT_FALSE(up->checking()) << c.label;
    EXPECT_FALSE(scene->notice) << c.label;
    // The flag is clear, so the next request runs again.
    EXPECT_EQ(run(*up, scene), c.expected) << c.label;
  }
}

// The offered version is quoted verbatim, pre-release suffix included. The calls list shows that
// no install follows a refusal.
TEST(UpdateCheck, AsksThePersonAndASecondCheckMeanwhileIsBusy) {
  auto up = with_feed();
  auto scene = offering("0.5.0-rc.1");
  auto first = start_until_question(*up, scene);
  ASSERT_TRUE(scene->question);
  EXPECT_EQ(scene->question->title, "Update available");
  EXPECT_EQ(scene->question->text,
            "Dunmere 0.5.0-rc.1 is available (you have 0.4.0).\n\nInstall it now? Dunmere closes and opens again; "
            "save your work first.");
  EXPECT_EQ(scene->question->accept_label, "Install now");
  EXPECT_EQ(scene->question->refuse_label, "Not now");

  // While the question is open, a second check ends at once as "busy" and leaves the first one
  // waiting.
  EXPECT_EQ(run(*up, std::make_shared<Scene>()), word("busy"));
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);  // no deadline on the answer
  EXPECT_TRUE(up->checking());

  scene->answer(false);
  EXPECT_EQ(first.get(), word("declined"));
  EXPECT_FALSE(up->checking());
  EXPECT_EQ(scene->calls,
            (std::vector<std::string>{"prepare https://u.example/%7B%7Btarget%7D%7D/f.json KEY", "check"}));
}

TEST(UpdateCheck, AQuestionThatIsNeverShownCountsAsNo) {
  auto up = with_feed();
  auto scene = offering("0.5.0");
  auto ended = start_until_question(*up, scene);
  // Dropping the callback unanswered also ends the check as "declined" and clears the flag.
  scene->answer = nullptr;  // the dialog went away without calling back
  EXPECT_EQ(ended.get(), word("declined"));
  EXPECT_FALSE(up->checking());
}

// A successful install ends without an Outcome and leaves the flag set.
TEST(UpdateCheck, InstallNowInstallsAndEndsWithoutAnOutcome) {
  auto up = with_feed();
  auto scene = offering("0.5.0");
  auto ended = start_until_question(*up, scene);
  scene->answer(true);
  EXPECT_FALSE(ended.get().has_value());
  EXPECT_EQ(scene->calls.back(), "install");
  // The program restarts now: no further check may begin meanwhile.
  EXPECT_TRUE(up->checking());
  EXPECT_EQ(run(*up, std::make_shared<Scene>()), word("busy"));
}

// The install error gets the "install: " prefix, and the flag is cleared so that a later check can
// run.
TEST(UpdateCheck, AFailedInstallationIsAnInstallErrorAndClearsTheFlag) {
  auto up = with_feed();
  auto scene = offering("0.5.0");
  scene->installed = std::unexpected("signature does not match the key");
  auto ended = start_until_question(*up, scene);
  scene->answer(true);
  EXPECT_EQ(ended.get(), error("install: signature does not match the key"));
  EXPECT_FALSE(up->checking());
}

TEST(UpdateCheck, TheStartDelayComesBeforeTheCheck) {
  auto up = with_feed();
  auto scene = std::make_shared<Scene>();
  auto steps = steps_for(scene);
  steps.delay = 300ms;
  std::promise<CheckEnd> ended;
  auto result = ended.get_future();
  const auto began = std::chrono::steady_clock::now();
  run_check(*up, std::move(steps), Ask::no, [&ended](CheckEnd end) { ended.set_value(std::move(end)); });
  // run_check has already returned here, yet the flag is still clear, because the flag is set only
  // after the delay.
  EXPECT_FALSE(up->checking());  // the flag is only set once the delay is over
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(result.get(), word("current"));
}

}  // namespace
}  // namespace korrin_desktop::updates
