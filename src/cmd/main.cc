// The program entry: dispatch on the command word. SIGINT and SIGTERM keep
// their default effect here; the commands that run long turn them into
// cancellation themselves while they run (base/signals.h).

#include "cmd/dispatcher.h"

int main(int argc, char** argv) { return zelko::cmd::Dispatch(argc, argv); }
