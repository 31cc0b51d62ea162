#pragma once

// The history a long conversation leaves: a session log grown with the real
// writer to a given size, user and assistant messages of about 300 bytes
// each taking turns.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "eventlog/event_log.h"

namespace zelko::bench {

// Grows `session`'s log under `data_dir` until it holds at least `mb` MB;
// false (and a line on stderr) when the log cannot be opened.
inline bool growSessionLog(const std::string& data_dir, const std::string& session, int64_t mb) {
  auto log = eventlog::Log::New(data_dir, session);
  if (!log) {
    std::fprintf(stderr, "open: %s\n", log.error().what());
    return false;
  }
  const std::string text(260, 'w');
  const std::string path = (*log)->path();
  struct stat st {};
  for (uint64_t n = 0;; ++n) {
    (void)(*log)->Append(n % 2 == 0 ? "user_message" : "assistant_message", text);
    if (n % 4096 == 0 && ::stat(path.c_str(), &st) == 0 && st.st_size >= mb * 1000 * 1000) break;
  }
  (void)(*log)->Close();
  return true;
}

}  // namespace zelko::bench
