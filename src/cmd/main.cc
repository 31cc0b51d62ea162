// The program entry: block the termination signals before any thread exists
// (long-running commands turn them into cancellation), keep the credentials
// in this process's environment from the commands it will run, then
// dispatch.

#include "base/logger.h"
#include "base/process_privacy.h"
#include "base/signals.h"
#include "cmd/dispatcher.h"

int main(int argc, char** argv) {
  zelko::blockTerminationSignals();
  if (auto hidden = zelko::denySameUserInspection(); !hidden) {
    zelko::logf("zelko: warning: commands run by the agent may read its environment: {}",
                hidden.error().message());
  }
  return zelko::cmd::Dispatch(argc, argv);
}
