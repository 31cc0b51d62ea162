/*
 * Wraps lstat, reporting a failure with its errno text.
 */
#include "testing/file_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace zelko::testing {

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
    return 0;
  }
  // Masking drops the file-type bits, so a 0700 directory reads back as 0700.
  return st.st_mode & 07777;
}

}  // namespace zelko::testing
