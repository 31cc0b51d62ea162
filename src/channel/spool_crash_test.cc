// Crash consistency of the spool: a child process plays poller and worker at
// once, appending and committing in a random mix and reporting each finished
// step on a pipe, and is killed with SIGKILL at random moments, many times
// over. After every kill the spool is reopened and must hold every message
// whose append had returned and whose handling had not begun, in order, with
// duplicates only of an update whose append was cut short by the kill.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "channel/spool.h"
#include "testing/crash_reports.h"
#include "testing/temp_dir.h"

namespace zelko::channel {
namespace {

constexpr int kRounds = 200;

// The child's whole life: append and commit until killed. "A u" is reported
// after append(u) returned, "H u" before handling of u begins (its commit may
// then land or not), "C u" after its commit returned. Every eighth text is
// large, so that kills often land inside a write.
// With `batches`, appends come as batches of 1 to kMaxBatch updates, as the
// poller spools a getUpdates answer, and each is reported once its batch
// returned.
constexpr int64_t kMaxBatch = 8;

[[noreturn]] void spoolForever(const std::string& dir, unsigned seed, int out, bool batches) {
  auto s = Spool::New(dir);
  if (!s) _exit(3);
  std::mt19937 rng(seed);
  int64_t next = (*s)->lastSpooled() + 1;  // Telegram delivers what was not spooled again
  size_t waiting = (*s)->pending().size();
  for (;;) {
    // Commits outpace appends (a batch holds 4.5 updates on average), so the
    // spool empties (and is truncated) often.
    if (waiting == 0 || (batches ? rng() % 8 == 0 : rng() % 5 < 2)) {
      const int64_t n = batches ? 1 + static_cast<int64_t>(rng() % kMaxBatch) : 1;
      std::vector<SpoolItem> batch;
      for (int64_t u = next; u < next + n; ++u) {
        const size_t len = u % 8 == 0 ? 32 * 1024 + rng() % (128 * 1024) : rng() % 200;
        batch.push_back({u, 7, std::string(len, static_cast<char>('a' + u % 26))});
      }
      if (!(batches ? (*s)->appendBatch(batch)
                    : (*s)->append(next, 7, batch[0].Text))) {
        _exit(4);
      }
      for (int64_t i = 0; i < n; ++i) testing::writeReport(out, 'A', next++);
      waiting += static_cast<size_t>(n);
    } else {
      const int64_t first = (*s)->pending().front().UpdateID;
      testing::writeReport(out, 'H', first);
      (*s)->commit();
      testing::writeReport(out, 'C', first);
      --waiting;
    }
  }
}

// What the parent learnt from the child's reports, over all rounds.
struct Reports {
  std::set<int64_t> acked;    // append returned
  std::set<int64_t> handled;  // handling began (commit may or may not have landed)
  std::set<int64_t> committed;
  std::set<int64_t> in_flight;  // the update after the last acknowledged one at a kill
  int64_t max_acked = 0;

  void on(char what, int64_t id) {
    if (what == 'A') {
      acked.insert(id);
      max_acked = std::max(max_acked, id);
    }
    if (what == 'H') handled.insert(id);
    if (what == 'C') committed.insert(id);
  }
};

void crashRounds(bool batches) {
  testing::TempDir dir(testing::memoryBackedTempParent());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::cout << "[ seed     ] " << seed << "\n";
  std::mt19937 rng(seed);
  Reports ledger;
  int seen = 0;  // reports read in all
  testing::ReportReader reader([&](char what, int64_t id) {
    ledger.on(what, id);
    ++seen;
  });
  int duplicates = 0;
  int resets_seen = 0;
  int torn = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int want = seen + 1 + static_cast<int>(rng() % 120);
    const testing::KilledChild child = testing::runUntilKilled(
        reader,
        [&](int out) {
          spoolForever(dir.path(), seed + static_cast<unsigned>(round), out, batches);
        },
        [&] { return seen >= want; });
    ASSERT_TRUE(child.reported) << "the child reported too little";
    ASSERT_TRUE(child.killed) << "child status " << child.status;
    // The updates of an append the kill cut short: spooled perhaps, never
    // acknowledged, so delivered again.
    for (int64_t i = 1; i <= (batches ? kMaxBatch : 1); ++i) {
      ledger.in_flight.insert(ledger.max_acked + i);
    }


    if (auto content = readFile(dir.file("telegram-spool.jsonl"));
        content && !content->empty() && content->back() != '\n') {
      ++torn;
    }
    auto s = Spool::New(dir.path());
    ASSERT_TRUE(s) << s.error().message();
    const std::vector<SpoolItem> pending = (*s)->pending();
    if (pending.empty()) ++resets_seen;
    std::map<int64_t, int> copies;
    for (size_t i = 0; i < pending.size(); ++i) {
      const int64_t u = pending[i].UpdateID;
      ++copies[u];
      if (i > 0) {
        ASSERT_LE(pending[i - 1].UpdateID, u) << "out of order at " << i;
      }
      if (!pending[i].Text.empty()) {
        ASSERT_EQ(pending[i].Text[0], static_cast<char>('a' + u % 26)) << "update " << u;
      }
      // A finished message comes back only as the second copy of an update
      // whose first append the kill cut short.
      if (ledger.committed.count(u)) {
        ASSERT_TRUE(ledger.in_flight.count(u)) << "update " << u;
      }
    }
    for (const auto& [u, n] : copies) {
      if (n > 1) {
        ASSERT_TRUE(ledger.in_flight.count(u)) << "update " << u << " spooled " << n << " times";
        ++duplicates;
      }
    }
    for (int64_t u : ledger.acked) {
      if (!ledger.handled.count(u)) {
        ASSERT_TRUE(copies.count(u)) << "lost update " << u;
      }
    }
    ASSERT_GE((*s)->lastSpooled(), ledger.max_acked);
  }
  std::cout << "[ crash    ] " << kRounds << " kills, " << ledger.acked.size()
            << " acknowledged appends, " << ledger.committed.size() << " commits, " << torn
            << " torn last lines, " << duplicates << " duplicated updates, " << resets_seen << " restarts on an empty spool\n";
}

TEST(SpoolCrashTest, NoAcknowledgedMessageIsLostAndTheOrderHolds) { crashRounds(false); }

TEST(SpoolCrashTest, NoAcknowledgedBatchIsLostAndTheOrderHolds) { crashRounds(true); }

}  // namespace
}  // namespace zelko::channel
