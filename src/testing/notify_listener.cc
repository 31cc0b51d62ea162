#include "testing/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace zelko::testing {

NotifyListener::NotifyListener(std::string address) : address_(std::move(address)) {
  fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address_.empty() || address_.size() >= sizeof(addr.sun_path)) {
    throw std::runtime_error("unusable socket address: " + address_);
  }
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
  if (address_[0] == '@') {
    addr.sun_path[0] = '\0';
    len -= 1;  // an abstract name ends where the length says, without a NUL
  }
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("bind " + address_ + ": " + std::strerror(errno));
  }
}

NotifyListener::~NotifyListener() {
  if (address_[0] == '/') ::unlink(address_.c_str());
}

std::optional<std::string> NotifyListener::next(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    received_.emplace_back(buf, static_cast<size_t>(n));
    return received_.back();
  }
}

bool NotifyListener::waitFor(const std::string& state, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    std::optional<std::string> got = next(left);
    if (!got) return false;
    if (*got == state) return true;
  }
}

}  // namespace zelko::testing
