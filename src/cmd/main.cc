// The program entry: block the termination signals before any thread exists
// (long-running commands turn them into cancellation), then dispatch.

#include "base/signals.h"
#include "cmd/dispatcher.h"

int main(int argc, char** argv) {
  zelko::blockTerminationSignals();
  return zelko::cmd::Dispatch(argc, argv);
}
