// The program entry: dispatch on the command word. SIGINT and SIGTERM keep
// their default effect here; the commands that run long turn them into
// cancellation themselves while they run (base/signals.h).

#include "cmd/dispatcher.h"
#include "cmd/output.h"

int main(int argc, char** argv) {
  zelko::cmd::reserveStandardDescriptors();
  return zelko::cmd::Dispatch(argc, argv);
}
