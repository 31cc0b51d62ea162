#pragma once

// A temporary directory removed (recursively) when the object goes away.

#include <string>

namespace zelko::testing {

class TempDir {
 public:
  // Under $TMPDIR, or /tmp when that is unset or empty.
  TempDir();
  // Under `base`, which must exist; an empty `base` is the default above.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes a file below the directory (parents created) with the given mode.
  void write(const std::string& name, const std::string& content, int mode = 0600) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace zelko::testing
