#include "packaging/recording_stubs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelko::packaging {

RecordingStubs::RecordingStubs(const testing::TempDir& dir)
    : bin_(dir.file("bin")), log_(dir.file("calls")) {
  std::filesystem::create_directories(bin_);
}

void RecordingStubs::add(const std::string& name, const std::string& body) {
  // The log's path is written into the stub, so the call is recorded even
  // when the script under test clears the environment.
  const std::string path = bin_ + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  out << "#!/bin/sh\n"
      << "line='" << name << "'\n"
      << "for a in \"$@\"; do line=\"$line|$a\"; done\n"
      << "echo \"$line\" >>'" << log_ << "'\n"
      << body << "\nexit 0\n";
  out.close();
  if (!out || ::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot write " + path);
}

void RecordingStubs::addReal(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  std::istringstream dirs(path_env && *path_env ? path_env : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      std::filesystem::create_symlink(candidate, bin_ + "/" + name);
      return;
    }
  }
  throw std::runtime_error(name + " not found on PATH");
}

std::vector<std::string> RecordingStubs::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void RecordingStubs::clearCalls() const { std::filesystem::remove(log_); }

}  // namespace zelko::packaging
