#pragma once

// Telling a service manager how the daemon is doing: systemd's notification
// protocol, one datagram of "KEY=value" lines to the unix socket named by
// $NOTIFY_SOCKET ("READY=1" once serving, "STOPPING=1" when the stop begins,
// "WATCHDOG=1" as a sign of life). A few lines of socket code rather than a
// library: the protocol is that small, and a daemon that is not run by
// systemd simply has no socket to talk to.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelko {

inline constexpr std::string_view kNotifySocketEnv = "NOTIFY_SOCKET";
inline constexpr std::string_view kWatchdogUsecEnv = "WATCHDOG_USEC";
inline constexpr std::string_view kWatchdogPidEnv = "WATCHDOG_PID";

class ServiceNotifier {
 public:
  // The notifier the environment describes: the socket of $NOTIFY_SOCKET
  // (inactive when unset or empty) and the watchdog interval of
  // $WATCHDOG_USEC, taken only when $WATCHDOG_PID is unset or names this
  // process (a value meant for a parent that exec'd us is not ours).
  static ServiceNotifier fromEnvironment();

  // `address`: an absolute path, or "@name" for a name in the abstract
  // namespace; empty means inactive. Checked when sending.
  explicit ServiceNotifier(std::string address,
                           std::optional<std::chrono::microseconds> watchdog = std::nullopt)
      : address_(std::move(address)), watchdog_(watchdog) {}

  bool active() const { return !address_.empty(); }
  // How often the service manager wants "WATCHDOG=1" at the latest, when it
  // watches this process at all.
  std::optional<std::chrono::microseconds> watchdogInterval() const { return watchdog_; }

  // Sends `state` as one datagram; nothing when inactive. Never blocks: a
  // manager that does not read its socket must not stall the caller, so a
  // full socket queue is an error like any other. Errors: an address that is
  // neither absolute nor abstract, or too long for a socket address
  // ("NOTIFY_SOCKET=...: ..."); the socket's own ("send to ADDRESS: ...").
  // Thread-safe.
  Status notify(std::string_view state) const;

 private:
  std::string address_;
  std::optional<std::chrono::microseconds> watchdog_;
};

// The watchdog interval a WATCHDOG_USEC value asks for: a positive decimal
// number of microseconds; nothing for anything else.
std::optional<std::chrono::microseconds> parseWatchdogUsec(std::string_view text);

}  // namespace zelko
