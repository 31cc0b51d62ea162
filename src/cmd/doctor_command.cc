// zelko doctor: prints the diagnostics report exactly as built (no newline is
// added) and fails with status 1 when a critical check failed. The
// configuration is loaded by the report itself, not by mustLoad: a broken
// configuration is what the operator comes here to diagnose.

#include <cstdio>

#include "cmd/commands.h"
#include "doctor/doctor.h"

namespace zelko::cmd {

int runDoctor(const Args& /*args*/) {
  const doctor::Report report = doctor::Run();
  std::fwrite(report.text.data(), 1, report.text.size(), stdout);
  std::fflush(stdout);
  return report.healthy ? 0 : 1;
}

}  // namespace zelko::cmd
