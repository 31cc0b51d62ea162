#pragma once

// Durable notes the model keeps with the remember tool: one Markdown file per
// namespace under "<data dir>/memory", each bounded in size. Files are always
// replaced whole by an atomic rename, so a reader (this process or another)
// never sees a half-written file; when a file outgrows its bound the oldest
// entries go first and a marker line says so.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zelko::memory {

// The file name stem of a namespace: ASCII letters, digits, "-" and "_" are
// kept and every other character (a multi-byte character or an invalid byte
// counting as one) becomes "_"; the empty namespace is "default". The result
// never contains "/" or ".", so no namespace can name a file outside the
// memory directory, a hidden file or a temporary file of writeAtomic.
std::string sanitizeNamespace(std::string_view ns);

// Replaces the file at `path` with `data`: creates the directory (0700) if
// needed, then replaceFileAtomic (base/files.h) with mode 0600 through an
// exclusively created ".memory-<digits>.tmp" beside it. On any failure the
// first error is returned, the target keeps its previous content and no
// temporary file is left. Safe to call from several threads.
Status writeAtomic(const std::string& path, std::string_view data);

// All operations are thread-safe; one store is shared by every session of the
// process. Nothing is cached: every call goes to the disk.
class Store {
 public:
  // The bound used when the configured one is 0 or less.
  static constexpr int64_t kDefaultMaxBytes = 4096;

  // A store for "<data_dir>/memory" with a per-file bound of `max_bytes`.
  // Moves an older "<data_dir>/MEMORY.md" into the "default" namespace when
  // that namespace has no file yet (deleting the old file only after the new
  // one is written); any failure of that move is ignored and the old file
  // stays. Never fails. `clock` gives the dates written into the files and
  // must outlive the store.
  static std::unique_ptr<Store> New(const std::string& data_dir, int64_t max_bytes,
                                    const Clock& clock = systemClock());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The file of a namespace: sanitizeNamespace(ns) + ".md" inside the memory
  // directory.
  std::string Path(std::string_view ns) const;

  // The namespace file's whole content; empty when it is missing or cannot be
  // read.
  std::string Read(std::string_view ns) const;

  // The names of the memory directory's "*.md" entries without the suffix, in
  // ascending order; empty when the directory cannot be read. Takes no lock.
  std::vector<std::string> Namespaces() const;

  // Adds one dated entry with the note folded to a single line (and cut to
  // half the bound, marked " […]"). When the file would outgrow the bound the
  // oldest entries are removed and a trim marker ends the file. Fails with
  // "empty note" when the note is only white space, with the read error when
  // the existing file cannot be read (the file is then left as it is), or with
  // the directory or write error.
  Status Append(std::string_view ns, std::string_view note);

  // Replaces the namespace's file with `text`, cut to the bound and marked
  // when longer. Fails with the write error.
  Status Seed(std::string_view ns, std::string_view text);

  // What SeedIfEmpty did.
  enum class Seeding {
    kSeeded,         // the namespace's file now holds the text
    kHoldsNotes,     // left alone: the file holds notes (or is not a plain file)
    kLegacyWaiting,  // left alone: legacyPath() is still to be moved in
  };
  // Seed, but only where it cannot lose notes the operator already has: the
  // namespace's file is missing or empty, and for "default" no older
  // legacyPath() file is still waiting to be moved into it (New moves it
  // when it can; one still there was not). Check and write happen under the
  // store's lock. Fails with the write error.
  Result<Seeding> SeedIfEmpty(std::string_view ns, std::string_view text);

  // The older single memory file, "<data_dir>/MEMORY.md".
  std::string legacyPath() const;

  const std::string& dir() const { return dir_; }
  int64_t maxBytes() const { return max_bytes_; }

 private:
  Store(std::string dir, int64_t max_bytes, const Clock& clock);
  void moveLegacyFile();
  Status seedLocked(std::string_view ns, std::string_view text);
  std::string today() const;

  const std::string dir_;
  const int64_t max_bytes_;
  const Clock& clock_;
  // Serialises Read, Append and the seeding so that two appends never
  // interleave their read-modify-write of a file.
  mutable std::mutex mu_;
};

}  // namespace zelko::memory
