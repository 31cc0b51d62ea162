// zelko replay <session>: the session's history as text on standard output,
// unreadable lines reported afterwards on standard error.

#include <cstdio>
#include <string>

#include "base/logger.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "eventlog/reader.h"
#include "eventlog/replay.h"
#include "eventlog/unreadable_report.h"

namespace zelko::cmd {
namespace {

constexpr size_t kFlushBytes = 64 * 1024;

}  // namespace

int runReplay(const Args& args) {
  if (args.empty()) {
    std::fputs("usage: zelko replay <session>   (see: zelko sessions)\n", stderr);
    return 2;
  }
  const config::Config cfg = mustLoad();
  // Streamed: memory stays bounded by the longest line however long the
  // session, and the unreadable lines wait outside memory. A missing or
  // unopenable file fails before anything is printed.
  std::string out;
  eventlog::ReplayFormatter formatter;
  eventlog::UnreadableReport unreadable(stderr);
  Status scan = eventlog::ScanTolerant(
      cfg.DataDir, args[0],
      [&](eventlog::Event& e) {
        if (stdoutFailed()) return;  // nothing more can be shown; the status will say so
        formatter.append(out, e);
        if (out.size() >= kFlushBytes) {
          printLogText(out);
          out.clear();
        }
      },
      [&](const eventlog::Corruption& c) { unreadable.add(c); });
  if (!scan) fatalf("{}", scan.error().message());
  printLogText(out);
  flushOutput();  // the replay first, then the report on standard error
  unreadable.print();
  return 0;
}

}  // namespace zelko::cmd
