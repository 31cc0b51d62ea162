// What /proc/self/environ shows after the scrub, checked in a freshly
// executed copy of this test binary, so that the variables sit in its
// start-up environment exactly as they do for a program started from a
// shell: duplicates included, which getenv never sees but /proc does.

#include "base/environ_scrub.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zelko {
namespace {

std::string selfEnviron() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs in the re-executed child; reports on standard error and exits.
void scrubAndReport() {
  const std::string_view names[] = {"ZELKO_SCRUB_PROBE", "ZELKO_SCRUB_EMPTY", "ZELKO_SCRUB_UNSET"};
  const bool ok = scrubEnvironmentValues(names).has_value();
  const std::string shown = selfEnviron();
  auto has = [&](std::string_view text) { return shown.find(text) != std::string::npos; };
  const char* value = ::getenv("ZELKO_SCRUB_PROBE");
  std::fprintf(stderr, "ok=%d first=%d second=%d other=%d name=%d empty=%d getenv=%s\n", ok ? 1 : 0,
               has("value-one-81f2") ? 1 : 0, has("value-two-37c9") ? 1 : 0,
               has(std::string_view("ZELKO_SCRUB_OTHER=kept\0", 23)) ? 1 : 0,
               has(std::string_view("\0ZELKO_SCRUB_PROBE=\0", 20)) ? 1 : 0,
               has(std::string_view("\0ZELKO_SCRUB_EMPTY=\0", 20)) ? 1 : 0,
               value != nullptr ? value : "(null)");
  std::exit(0);
}

TEST(EnvironScrubTest, ValuesLeaveTheStartUpEnvironmentAndStayInGetenv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child inherits this array as its start-up environment: the probe
  // twice (getenv sees the first), a neighbour that must stay, an empty one.
  std::vector<char*> env;
  for (char** ep = environ; *ep != nullptr; ++ep) env.push_back(*ep);
  char probe[] = "ZELKO_SCRUB_PROBE=value-one-81f2";
  char other[] = "ZELKO_SCRUB_OTHER=kept";
  char duplicate[] = "ZELKO_SCRUB_PROBE=value-two-37c9";
  char empty[] = "ZELKO_SCRUB_EMPTY=";
  for (char* entry : {probe, other, duplicate, empty}) env.push_back(entry);
  env.push_back(nullptr);
  char** saved = environ;
  environ = env.data();
  EXPECT_EXIT(scrubAndReport(), ::testing::ExitedWithCode(0),
              "ok=1 first=0 second=0 other=1 name=1 empty=1 getenv=value-one-81f2\n");
  environ = saved;
}

}  // namespace
}  // namespace zelko
