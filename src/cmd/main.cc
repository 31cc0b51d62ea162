// The program entry: dispatch on the command word. The termination signals
// keep their default effect here; the commands that run long turn them into
// cancellation themselves (base/signals.h). A write past the file-size limit
// fails like one on a full disk instead of killing the process mid-line.

#include <cstdio>

#include "base/environ_scrub.h"
#include "base/signals.h"
#include "cmd/dispatcher.h"
#include "cmd/output.h"
#include "config/config.h"

int main(int argc, char** argv) {
  zelko::cmd::reserveStandardDescriptors();
  zelko::ignoreFileSizeSignal();
  // Before anything reads them or starts a thread: credentials exported to
  // zelko must not stay readable in /proc/PID/environ while it runs.
  if (zelko::Status s = zelko::scrubEnvironmentValues(zelko::config::kCredentialEnvVars); !s) {
    std::fprintf(stderr, "zelko: %s\n", s.error().message().c_str());
    return 1;
  }
  return zelko::cmd::Dispatch(argc, argv);
}
