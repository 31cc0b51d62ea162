// `zelko run`: the Telegram bot daemon, meant to run under a service manager.
// The kernel has no default approver: the channel hands a per-chat approver
// with every message, so a command is only ever approved from the chat that
// asked for it. SIGINT, SIGTERM, SIGHUP and SIGQUIT stop it cleanly; any
// other end of the channel is a fatal error.
//
// Under systemd (Type=notify) the daemon says when it serves (the first
// getUpdates the Bot API accepted), when it stops, and that its poll loop is
// alive, so a wedged daemon is restarted. Each turn leaves one log line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/sd_notify.h"
#include "base/version.h"
#include "channel/telegram.h"
#include "cmd/assembly.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"
#include "cmd/run_turn_log.h"

namespace zelko::cmd {
namespace {

using std::chrono::nanoseconds;

// What the service manager hears from the bot. A notification that cannot be
// sent is logged once and otherwise ignored: the bot serves the same with or
// without a manager listening.
class ServiceStatus {
 public:
  // `poll_thread` is the thread that will call Telegram::Run, on which the
  // bot polls.
  ServiceStatus(ServiceNotifier notifier, std::thread::id poll_thread)
      : notifier_(std::move(notifier)), poll_thread_(poll_thread) {}

  // The stop has begun (any thread). Nothing is sent after it: a poll cut
  // short by the stop is no sign of life.
  void stopping() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    sendLocked("STOPPING=1");
  }

  // After each getUpdates exchange: ready once the Bot API has accepted
  // one, and alive whatever it answered, since a Bot API that is down is
  // not cured by a restart.
  void polled(bool accepted) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (accepted && !ready_) {
      ready_ = true;
      sendLocked("READY=1");
    }
    if (notifier_.watchdogInterval()) sendLocked("WATCHDOG=1");
  }

  // The channel's waits. The poll loop's back-off lasts up to 5 minutes,
  // longer than a useful watchdog interval, so on the poll thread it is
  // waited in slices of half the interval with a sign of life after each.
  // Waits on other threads (a reply's resend) say nothing: they must not
  // vouch for a poll loop that may be stuck.
  bool wait(const Context& ctx, nanoseconds d) {
    const auto interval = notifier_.watchdogInterval();
    if (!interval || std::this_thread::get_id() != poll_thread_) return ctx.wait_for(d);
    const nanoseconds slice = std::max<nanoseconds>(*interval / 2, std::chrono::milliseconds(1));
    const auto end = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      if (!ctx.wait_until(std::min(end, now + slice))) return false;
      std::lock_guard lock(mu_);
      if (!stopping_) sendLocked("WATCHDOG=1");
    }
    return !ctx.cancelled();
  }

 private:
  // The send does not block (ServiceNotifier::notify), so holding mu_ over
  // it costs nothing and keeps "STOPPING=1" the last datagram.
  void sendLocked(std::string_view state) {
    Status sent = notifier_.notify(state);
    if (!sent && !failure_logged_) {
      failure_logged_ = true;
      logf("zelko: cannot notify the service manager ({}); going on without it",
           sent.error().message());
    }
  }

  const ServiceNotifier notifier_;
  const std::thread::id poll_thread_;
  std::mutex mu_;  // guards the three below and orders the datagrams
  bool ready_ = false;
  bool stopping_ = false;
  bool failure_logged_ = false;
};

// The real clock, whose waits on the poll thread keep the watchdog fed.
class WatchdogClock final : public Clock {
 public:
  explicit WatchdogClock(ServiceStatus& service) : service_(service) {}
  std::chrono::system_clock::time_point now() const override { return systemClock().now(); }
  bool sleep(const Context& ctx, nanoseconds d) const override { return service_.wait(ctx, d); }

 private:
  ServiceStatus& service_;
};

}  // namespace

int runRun(const Args&) {
  config::Config cfg = mustLoad();
  if (!cfg.Telegram.Enabled) {
    std::fprintf(stderr, "no channels enabled: set telegram.enabled=true in %s\n",
                 config::Path().c_str());
    return 1;
  }
  // The bot token travels in every request URL: a refused origin override
  // stops the bot before anything is sent.
  Result<std::string> api_base = channel::telegramAPIBase();
  if (!api_base) {
    std::fprintf(stderr, "zelko: %s\n", api_base.error().message().c_str());
    return 1;
  }
  if (reportMissingCredential(cfg)) return 1;
  // The termination signals stop the bot: the poller ends, the worker
  // finishes or gives back the message in hand, and the spool is closed.
  Context ctx = Context().withCancel();
  auto signals = guardAgentProcess(ctx);

  Agent agent = buildKernel(cfg);
  TurnLogger turns(*agent.kernel);
  ServiceStatus service(ServiceNotifier::fromEnvironment(), std::this_thread::get_id());
  const WatchdogClock clock(service);
  channel::TelegramOptions options;
  options.api_base = *std::move(api_base);
  options.polled = [&service](bool accepted) { service.polled(accepted); };
  auto bot = channel::Telegram::New(cfg.Telegram, turns, cfg.DataDir, std::move(options), clock);
  // From the signal's thread: the stop has begun, though the turn in hand
  // may still take a while.
  Context::Callback stopping = ctx.onCancel([&service] { service.stopping(); });

  logf("zelko {} starting (provider={})", kVersion, cfg.Provider);
  Status run = bot->Run(ctx);
  if (!run && !ctx.cancelled()) fatalf("{}", run.error().message());
  logf("zelko stopped.");
  stopping = {};
  bot.reset();
  signals.reset();
  return 0;
}

}  // namespace zelko::cmd
