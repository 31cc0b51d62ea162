#pragma once

// The directory a benchmark generates its data in: the one given with --dir
// (kept afterwards, so a rerun can reuse what was generated), or a new
// temporary directory removed when the benchmark ends.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zelko::bench {

class WorkDir {
 public:
  // `given` empty: a new "/tmp/<prefix>-XXXXXX", removed on destruction.
  WorkDir(std::string given, const std::string& prefix) : path_(std::move(given)) {
    if (!path_.empty()) return;
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = owned_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!owned_.empty()) std::filesystem::remove_all(owned_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string owned_;  // removed on destruction
};

}  // namespace zelko::bench
