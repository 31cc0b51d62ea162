#pragma once

// The entry points of the command words. Each receives the arguments after the
// command word and returns the process exit status (or ends the process itself).

#include <string>
#include <vector>

namespace zelko::cmd {

using Args = std::vector<std::string>;

int runInit(const Args& args);
int runDoctor(const Args& args);
int runVersion(const Args& args);
int runBudget(const Args& args);
int runReplay(const Args& args);
int runSessions(const Args& args);
int runVerify(const Args& args);
int runChat(const Args& args);
int runRun(const Args& args);
int runMigrate(const Args& args);

}  // namespace zelko::cmd
