#pragma once

// Test-only: the service manager's end of the notification protocol, a unix
// datagram socket bound where $NOTIFY_SOCKET will point. It keeps every
// datagram it reads, in order; reads wait with a deadline, never a sleep.
// Not thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"

namespace zelko::testing {

class NotifyListener {
 public:
  // Binds `address`: a path (the socket file is created there) or "@name"
  // in the abstract namespace. Throws std::runtime_error when it cannot.
  explicit NotifyListener(std::string address);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // The value for $NOTIFY_SOCKET.
  const std::string& address() const { return address_; }
  int fd() const { return fd_.get(); }

  // The next datagram, waiting at most `within` (zero: only one that is
  // already queued); nullopt when none came.
  std::optional<std::string> next(std::chrono::milliseconds within);
  // Reads until a datagram equal to `state` comes; false when `within`
  // passes first.
  bool waitFor(const std::string& state,
               std::chrono::milliseconds within = std::chrono::seconds(30));
  // Every datagram read so far.
  const std::vector<std::string>& received() const { return received_; }

 private:
  std::string address_;
  UniqueFd fd_;
  std::vector<std::string> received_;
};

}  // namespace zelko::testing
