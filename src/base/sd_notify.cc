// One datagram per notification, from a socket made for it: nothing is kept
// open between calls, so there is no descriptor for a child to inherit and no
// state shared between the threads that notify.

#include "base/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace zelko {
namespace {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

Result<UnixAddress> unixAddress(const std::string& address) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  const size_t room = sizeof(out.addr.sun_path);
  if (address[0] == '@') {
    // Abstract: a leading NUL, then the name; the length says where it ends.
    const size_t name = address.size() - 1;
    if (name > room - 1) return failf("{}={}: address too long", kNotifySocketEnv, address);
    std::memcpy(out.addr.sun_path + 1, address.data() + 1, name);
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name);
    return out;
  }
  if (address[0] != '/') {
    return failf("{}={}: not an absolute path or an abstract address", kNotifySocketEnv, address);
  }
  if (address.size() > room - 1 || address.find('\0') != std::string::npos) {
    return failf("{}={}: not a usable socket path", kNotifySocketEnv, address);
  }
  std::memcpy(out.addr.sun_path, address.data(), address.size());
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  return out;
}

std::optional<int64_t> parsePositive(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::microseconds> parseWatchdogUsec(std::string_view text) {
  auto usec = parsePositive(text);
  if (!usec) return std::nullopt;
  return std::chrono::microseconds(*usec);
}

ServiceNotifier ServiceNotifier::fromEnvironment() {
  auto env = [](std::string_view name) -> std::string_view {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? value : "";
  };
  std::optional<std::chrono::microseconds> watchdog = parseWatchdogUsec(env(kWatchdogUsecEnv));
  if (std::string_view pid = env(kWatchdogPidEnv); !pid.empty()) {
    if (parsePositive(pid) != static_cast<int64_t>(::getpid())) watchdog.reset();
  }
  return ServiceNotifier(std::string(env(kNotifySocketEnv)), watchdog);
}

Status ServiceNotifier::notify(std::string_view state) const {
  if (!active()) return {};
  auto addr = unixAddress(address_);
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::fromErrno(errno, "socket"));
  // MSG_DONTWAIT: a full queue fails at once instead of holding the caller,
  // which is the poll loop the watchdog is meant to watch.
  const ssize_t sent =
      ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&addr->addr), addr->len);
  if (sent < 0) return fail(Error::fromErrno(errno, "send to", address_));
  if (static_cast<size_t>(sent) != state.size()) {
    return failf("send to {}: short datagram ({} of {} bytes)", address_, sent, state.size());
  }
  return {};
}

}  // namespace zelko
