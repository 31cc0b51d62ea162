#pragma once

// Opening the entries of a listed directory for a Landlock rule, by kind. The
// listing's own type (d_type) saves a stat per entry, which adds up in a
// crowded /tmp or home directory; file systems that report no type
// (DT_UNKNOWN) get the stat, and both ways give the same answer.

#include "base/files.h"

namespace zelko::tools {

enum class EntryKind { kDirectory, kLink, kOther };

struct OpenedEntry {
  UniqueFd fd;  // O_PATH; invalid for a link or an entry that is gone
  EntryKind kind = EntryKind::kOther;
};

// Opens the entry `name` of the directory `dir_fd`, whose listing gave it the
// type `d_type` (a DT_ constant from <dirent.h>), without following a link.
// A directory is opened only as a directory, so that a rule for one never
// lands on anything else; an entry listed as a directory but replaced since
// is looked at again. A link is not opened at all: access through it is
// checked where it leads. Any other type is taken as the listing says; an
// entry that changed kind since then changed its directory too, which is
// what the caller must watch for (see Confinement::forChild).
OpenedEntry openEntry(int dir_fd, const char* name, unsigned char d_type);

}  // namespace zelko::tools
