#pragma once

// Programs replaced by stubs for tests of shell scripts that would change the
// machine (install packages, create users, start services): each stub records
// its call in a log, then runs a snippet of its own. A PATH of the stub
// directory alone keeps every other program out of reach, so a call nobody
// stubbed fails loudly instead of touching this machine; the few harmless
// tools a script needs are linked in beside the stubs.

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace zelko::packaging {

class RecordingStubs {
 public:
  // The directory and the log live in `dir` (its "bin" and "calls").
  explicit RecordingStubs(const testing::TempDir& dir);

  // Adds the stub `name`. After recording the call it runs `body`, a /bin/sh
  // snippet that sees the call's arguments in "$@"; it exits 0 when the
  // snippet does not exit.
  void add(const std::string& name, const std::string& body = "");
  // Links the real program `name`, found on this process's PATH, into the
  // stub directory. Its calls are not recorded.
  void addReal(const std::string& name);

  // The directory to put on PATH.
  const std::string& bin() const { return bin_; }
  // The calls so far, in order, each as "name|arg|arg...".
  std::vector<std::string> calls() const;
  void clearCalls() const;

 private:
  std::string bin_;
  std::string log_;
};

}  // namespace zelko::packaging
