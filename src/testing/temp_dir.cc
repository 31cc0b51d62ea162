/*
 * Creates a uniquely named directory with mkdtemp, hands out paths inside it, writes and reads
 * files there, and deletes the whole tree on destruction.
 */
#include "testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelko::testing {

namespace {

std::string defaultBase() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(defaultBase()) {}

TempDir::TempDir(const std::string& base) {
  // mkdtemp replaces the six X's in place and creates the directory with mode 0700.
  std::string tmpl = (base.empty() ? defaultBase() : base) + "/zelko-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions first so tests that chmod things away still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped so chmod never reaches a target outside the tree; errors
    // go into ec, so the destructor does not throw.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

// Parent directories are created, so `name` may contain slashes. The mode is applied after the
// stream closes, so even mode 0 leaves the content written.
void TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::filesystem::path p(file(name));
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempDir::read(const std::string& name) const {
  // A missing file yields an empty string, not an error.
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zelko::testing
