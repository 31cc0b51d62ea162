// The program entry: dispatch on the command word. The termination signals
// keep their default effect here; the commands that run long turn them into
// cancellation themselves (base/signals.h). A write past the file-size limit
// fails like one on a full disk instead of killing the process mid-line.

#include "base/signals.h"
#include "cmd/dispatcher.h"
#include "cmd/output.h"

int main(int argc, char** argv) {
  zelko::cmd::reserveStandardDescriptors();
  zelko::ignoreFileSizeSignal();
  return zelko::cmd::Dispatch(argc, argv);
}
