#include "updates/update_check.hpp"

#include <future>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "desktop/message_dialog.hpp"
#include "base/runtime.hpp"
#include "updater/updater.hpp"
#include "net/url.hpp"

namespace korrin_desktop::updates {
namespace {

// One check in flight: every step of the chain holds it.
struct CheckRun {
  Updates& up;
  CheckSteps steps;
  Ask ask;
  CheckDone done;
  std::optional<Offer> offer;
};
using Run = std::shared_ptr<CheckRun>;

void end(const Run& run, CheckEnd end) { run->done(std::move(end)); }
void finish(const Run& run, Outcome outcome) { end(run, finish_check(run->up, std::move(outcome))); }

// Blocking pool: the person's answer. A channel whose sending end went away unanswered (the
// dialog was never shown) counts as no; there is no deadline.
bool wait_answer(std::future<bool> answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// Blocking pool: download, verify and install what the person accepted.
void install(const Run& run) {
  if (auto installed = run->steps.install(); !installed)
    return finish(run, std::unexpected("install: " + installed.error()));
  // The flag stays set: the program restarts now, and no second check may begin meanwhile.
  end(run, std::nullopt);
}

// Worker or blocking pool: put the question and wait for the answer on the blocking pool.
void ask_person(const Run& run) {
  std::promise<bool> channel;
  auto answer = channel.get_future();
  run->steps.ask(update_question(run->steps.product_name, run->offer->version, run->steps.running_version),
                 [channel = std::move(channel)](bool yes) mutable {
                   try {
                     channel.set_value(yes);
                   } catch (const std::future_error&) {
                     // A second answer changes nothing.
                   }
                 });
  // The install blocks on the download as well, so it goes on from the thread that waited.
  platform::Runtime::get().spawn_blocking([run, answer = std::move(answer)]() mutable {
    if (!wait_answer(std::move(answer))) return finish(run, "declined");
    install(run);
  });
}

// Worker or blocking pool: from the feed test to the offer.
void check(const Run& run) {
  Updates& up = run->up;
  if (!up.feed) return end(run, "off");
  if (!up.begin_check()) return end(run, "busy");
  auto address = platform::Url::parse(up.feed->endpoint);
  if (!address) return finish(run, std::unexpected("bad feed address"));
  if (auto prepared = run->steps.prepare(*address, up.feed->pubkey); !prepared)
    return finish(run, std::unexpected(prepared.error()));
  auto answer = run->steps.check();
  if (!answer) return finish(run, std::unexpected("network: " + answer.error()));
  if (!*answer) {
    // The reply does not wait for the notice to be closed.
    if (run->ask == Ask::yes)
      run->steps.notify(no_update_notice(run->steps.product_name, run->steps.running_version));
    return finish(run, "current");
  }
  run->offer = std::move(**answer);
  ask_person(run);
}

}  // namespace

Question update_question(std::string_view product, std::string_view offered, std::string_view running) {
  std::string text;
  text.append(product).append(" ").append(offered).append(" is available (you have ").append(running);
  text.append(").\n\nInstall it now? ").append(product).append(" closes and opens again; save your work first.");
  return Question{
      .title = "Update available", .text = std::move(text), .accept_label = "Install now", .refuse_label = "Not now"};
}

Notice no_update_notice(std::string_view product, std::string_view running) {
  std::string text;
  text.append(product).append(" ").append(running).append(" is the newest version.");
  return Notice{.title = "No update", .text = std::move(text)};
}

Outcome finish_check(Updates& up, Outcome outcome) {
  up.end_check();
  return outcome;
}

void run_check(Updates& up, CheckSteps steps, Ask ask, CheckDone done) {
  auto delay = steps.delay;
  auto run = std::make_shared<CheckRun>(CheckRun{up, std::move(steps), ask, std::move(done), std::nullopt});
  if (delay.count() <= 0) return platform::Runtime::get().spawn([run] { check(run); });
  // The check blocks on the network too, so it goes on from the thread that slept.
  platform::Runtime::get().spawn_blocking([run, delay] {
    std::this_thread::sleep_for(delay);
    check(run);
  });
}

namespace {

// The update component's objects of one check, made by its first steps and used by the later ones.
struct ComponentCheck {
  std::optional<platform::UpdaterClient> client;
  std::optional<platform::UpdateOffer> offer;
};

CheckSteps component_steps(platform::App& app, std::chrono::milliseconds delay) {
  auto& component = app.component<platform::Updater>();
  auto parts = std::make_shared<ComponentCheck>();
  return CheckSteps{
      .product_name = app.manifest().product_name,
      .running_version = app.manifest().version,
      .prepare = [&component, parts](const platform::Url& address,
                                     const std::string& pubkey) -> std::expected<void, std::string> {
        auto setup = component.builder();
        setup.pubkey(pubkey);
        if (auto set = setup.endpoints({address}); !set) return std::unexpected(set.error());
        auto client = std::move(setup).build();
        if (!client) return std::unexpected(client.error());
        parts->client = std::move(*client);
        return {};
      },
      .check = [parts]() -> CheckAnswer {
        auto offered = parts->client->check();
        if (!offered) return std::unexpected(offered.error());
        if (!*offered) return std::optional<Offer>{};
        parts->offer = std::move(**offered);
        return std::optional<Offer>{Offer{.version = parts->offer->version()}};
      },
      .install = [parts] { return parts->offer->download_and_install(); },
      .notify = [](Notice notice) {
        platform::show_message_dialog({.title = std::move(notice.title), .text = std::move(notice.text)}, nullptr);
      },
      .ask = [](Question question, std::move_only_function<void(bool)> answer) {
        platform::show_message_dialog(
            {.title = std::move(question.title),
             .text = std::move(question.text),
             .kind = platform::MessageKind::info,
             .buttons = platform::MessageButtons::accept_refuse(std::move(question.accept_label),
                                                                std::move(question.refuse_label))},
            std::move(answer));
      },
      .delay = delay,
  };
}

void check_after(platform::App& app, Ask ask, std::chrono::milliseconds delay, CheckDone done) {
  auto& up = app.state().get<Updates>();
  run_check(up, component_steps(app, delay), ask,
            [&app, done = std::move(done)](CheckEnd end) mutable {
              if (end) return done(std::move(end));
              // Installed: the page that asked gets no answer. Its reply is kept from being
              // dropped (which would reject the call) while the program restarts.
              new CheckDone(std::move(done));
              app.restart();
            });
}

}  // namespace

void check_for_update(platform::App& app, Ask ask, CheckDone done) {
  check_after(app, ask, std::chrono::milliseconds{0}, std::move(done));
}

void kr_updates_check(platform::App& app, platform::InvokeResponder responder) {
  check_for_update(app, Ask::yes, [responder = std::move(responder)](CheckEnd end) mutable {
    if (!end) return;
    if (*end) return std::move(responder).resolve_json(nlohmann::json(**end).dump());
    std::move(responder).reject(end->error());
  });
}

void start_auto_check(platform::App& app) {
  check_after(app, Ask::no, kAutoCheckDelay, [](CheckEnd) {});
}

}  // namespace korrin_desktop::updates
