#include "base/sd_notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/notify_listener.h"
#include "testing/run_binary.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using namespace std::chrono_literals;
using testing::NotifyListener;

TEST(ServiceNotifierTest, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  testing::TempDir dir;
  const std::string kAddresses[] = {dir.file("notify"),
                                    "@zelko-notify-test-" + std::to_string(::getpid())};
  for (const std::string& address : kAddresses) {
    SCOPED_TRACE(address);
    NotifyListener listener(address);
    ServiceNotifier notifier(address);
    ASSERT_TRUE(notifier.active());
    for (const char* state : {"READY=1", "WATCHDOG=1", "STOPPING=1"}) {
      ASSERT_TRUE(notifier.notify(state)) << state;
    }
    for (const char* state : {"READY=1", "WATCHDOG=1", "STOPPING=1"}) {
      EXPECT_EQ(listener.next(5s), std::optional<std::string>(state));
    }
    EXPECT_EQ(listener.next(0ms), std::nullopt);
  }
}

// The listener these tests (and the daemon's) stand in for systemd with
// must read what systemd's own client sends, for both forms of address, or
// they would prove only that the notifier agrees with itself.
TEST(ServiceNotifierTest, TheTestListenerHearsSystemdsOwnClientAtBothAddressForms) {
  if (::access("/usr/bin/systemd-notify", X_OK) != 0) GTEST_SKIP() << "no systemd-notify";
  testing::TempDir dir;
  const std::string kAddresses[] = {dir.file("notify"),
                                    "@zelko-notify-ref-" + std::to_string(::getpid())};
  for (const std::string& address : kAddresses) {
    SCOPED_TRACE(address);
    NotifyListener listener(address);
    auto r = testing::runProgram({"/usr/bin/systemd-notify", "--no-block", "--ready"},
                                 testing::withEnv({{"NOTIFY_SOCKET", address}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(listener.next(5s), std::optional<std::string>("READY=1"));
  }
}

TEST(ServiceNotifierTest, WithoutAnAddressItIsInactiveAndSendsNothing) {
  ServiceNotifier notifier("");
  EXPECT_FALSE(notifier.active());
  EXPECT_TRUE(notifier.notify("READY=1"));
}

// Whatever is wrong with the address or the socket, the caller gets an error
// to log, never a crash or a wait.
TEST(ServiceNotifierTest, AnUnusableAddressIsAnErrorThatNamesIt) {
  testing::TempDir dir;
  struct Case {
    std::string address;
    std::string error;
  };
  const Case kCases[] = {
      {"run/systemd/notify", "NOTIFY_SOCKET=run/systemd/notify: not an absolute path or an "
                             "abstract address"},
      {"/" + std::string(120, 'a'), "NOTIFY_SOCKET=/" + std::string(120, 'a') +
                                        ": not a usable socket path"},
      {"@" + std::string(120, 'b'), "NOTIFY_SOCKET=@" + std::string(120, 'b') +
                                        ": address too long"},
      {dir.file("nobody-listens"), "send to " + dir.file("nobody-listens") +
                                       ": no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    Status s = ServiceNotifier(c.address).notify("READY=1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

// A manager that stops reading its socket fills the queue; the daemon's
// poll loop must get an error at once rather than hang in the send.
TEST(ServiceNotifierTest, AFullSocketQueueFailsInsteadOfBlocking) {
  testing::TempDir dir;
  auto listener = std::make_unique<NotifyListener>(dir.file("notify"));
  const std::string address = listener->address();
  auto sends = std::async(std::launch::async, [address]() -> std::optional<Status> {
    ServiceNotifier notifier(address);
    // The queue holds a few dozen datagrams at most (net.unix.max_dgram_qlen
    // and the receive buffer); far more are sent here.
    for (int i = 0; i < 100000; ++i) {
      Status s = notifier.notify("WATCHDOG=1");
      if (!s) return s;
    }
    return std::nullopt;
  });
  if (sends.wait_for(30s) != std::future_status::ready) {
    // A blocked send would hold the test forever: closing the receiver
    // wakes it.
    listener.reset();
    sends.wait();
    FAIL() << "a send blocked on the full queue";
  }
  std::optional<Status> failed = sends.get();
  ASSERT_TRUE(failed.has_value()) << "every send went through";
  EXPECT_EQ(failed->error().message(),
            "send to " + address + ": resource temporarily unavailable");
}

TEST(ServiceNotifierTest, TakesTheWatchdogIntervalOnlyWhenItIsMeantForThisProcess) {
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<std::chrono::microseconds> interval;
  };
  const std::string self = std::to_string(::getpid());
  const Case kCases[] = {
      {"180000000", std::nullopt, 180s},
      {"180000000", self, 180s},
      {"180000000", std::to_string(::getpid() + 1), std::nullopt},
      {"180000000", "not a pid", std::nullopt},
      {std::nullopt, self, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"12s", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  testing::ScopedEnv socket(std::string(kNotifySocketEnv), "@zelko-unused");
  testing::ScopedEnv usec(std::string(kWatchdogUsecEnv), std::nullopt);
  testing::ScopedEnv pid(std::string(kWatchdogPidEnv), std::nullopt);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.usec.value_or("<unset>") + " " + c.pid.value_or("<unset>"));
    usec.set(c.usec);
    pid.set(c.pid);
    ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
    EXPECT_TRUE(notifier.active());
    EXPECT_EQ(notifier.watchdogInterval(), c.interval);
  }
  socket.set(std::nullopt);
  EXPECT_FALSE(ServiceNotifier::fromEnvironment().active());
}

}  // namespace
}  // namespace zelko
