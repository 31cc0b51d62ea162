#include "cmd/dispatcher.h"

#include <cstdio>
#include <string_view>

#include "cmd/commands.h"
#include "cmd/output.h"
#include "cmd/usage.h"

namespace zelko::cmd {
namespace {

struct Command {
  std::string_view word;
  int (*run)(const Args& args);
};

int runHelp(const Args&) {
  printUsage(stdout);
  return 0;
}

// Command words; each command reads its own further arguments.
// clang-format off
constexpr Command kCommands[] = {
    {"init", runInit},
    {"chat", runChat},
    {"run", runRun},
    {"doctor", runDoctor},
    {"replay", runReplay},
    {"sessions", runSessions},
    {"budget", runBudget},
    {"migrate", runMigrate},
    {"verify", runVerify},
    {"version", runVersion},
    {"help", runHelp},
    {"-h", runHelp},
    {"--help", runHelp},
};
// clang-format on

}  // namespace

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    printUsage(stderr);
    return 2;
  }
  std::string_view word = argv[1];
  for (const Command& c : kCommands) {
    if (c.word == word) {
      Args args(argv + 2, argv + argc);
      return finishOutput(c.run(args));
    }
  }
  printUsage(stderr);
  return 2;
}

}  // namespace zelko::cmd
