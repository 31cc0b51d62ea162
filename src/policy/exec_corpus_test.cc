// Runs the reviewed command corpus (tests/policy/exec_corpus.tsv) through the
// engine: each line names the exec_mode, the expected decision and reason,
// and the command. The file is the readable record of what the policy blocks
// and what it lets through; this test keeps it true. The corpus, mutated and
// mixed with the fuzzer's dictionary, also feeds the libFuzzer target's
// checks (check_exec_fuzzer.cc), so they run on every build.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/policy_engine.h"
#include "testing/scoped_env.h"

// The libFuzzer entry, linked into this test; it aborts when a check fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zelko::policy {
namespace {

struct CorpusLine {
  int line_number = 0;
  std::string mode, decision, reason, command;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes \t, \n, \\ and \xHH; anything else after a backslash is an error,
// reported as nullopt so a typo in the corpus fails loudly.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]);
        const int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    parts.push_back(line.substr(start, tab - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

std::vector<CorpusLine> readCorpus(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<CorpusLine> lines;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.empty() || text.starts_with('#')) continue;
    std::vector<std::string> parts = splitTabs(text);
    std::optional<std::string> command =
        parts.size() == 4 ? unescape(parts[3]) : std::optional<std::string>();
    if (!command) {
      ADD_FAILURE() << path << ":" << number << ": malformed line: " << text;
      continue;
    }
    lines.push_back({number, parts[0], parts[1], parts[2], *command});
  }
  return lines;
}

TEST(ExecCorpusTest, EveryCommandGetsItsRecordedDecisionAndReason) {
  const std::string path = std::string(ZELKO_SOURCE_DIR) + "/tests/policy/exec_corpus.tsv";
  const std::vector<CorpusLine> corpus = readCorpus(path);
  ASSERT_GE(corpus.size(), 80u);

  zelko::testing::ScopedEnv home("HOME", "/home/ann");
  std::map<std::string, Engine> engines;
  std::map<std::string, int> decisions;
  for (const CorpusLine& c : corpus) {
    SCOPED_TRACE(::testing::Message() << "exec_corpus.tsv:" << c.line_number << ": " << c.command);
    auto it = engines.find(c.mode);
    if (it == engines.end()) {
      config::PolicyConfig cfg;
      cfg.ExecMode = c.mode;
      cfg.DenySubstrings = config::DefaultDenySubstrings();
      it = engines.emplace(c.mode, Engine(cfg, {"/home/ann/.zelko"})).first;
    }
    const Decision got = it->second.CheckExec(c.command);
    EXPECT_EQ(got.decision, c.decision);
    EXPECT_EQ(got.reason, c.reason);
    // A denial always explains itself; the other decisions carry no message.
    EXPECT_EQ(got.message.empty(), got.decision != "deny") << got.message;
    ++decisions[got.decision];
  }
  // The corpus shows both sides: what is blocked and what is let through.
  EXPECT_GT(decisions["deny"], 0);
  EXPECT_GT(decisions["allow"], 0);
  EXPECT_GT(decisions["ask"], 0);
}

// The tokens of a libFuzzer dictionary: one quoted string a line, with \\,
// \" and \xHH escapes; comments and blank lines skipped.
std::vector<std::string> readDictionary(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string token;
    for (size_t i = 1; i + 1 < line.size(); ++i) {
      if (line[i] != '\\' || i + 2 >= line.size()) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 4 < line.size()) {
        token += static_cast<char>(hexValue(line[i + 2]) * 16 + hexValue(line[i + 3]));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

void runFuzzTarget(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(ExecCorpusTest, FuzzTargetChecksHoldOnMutatedCorpusAndDictionaryMixes) {
  const std::vector<CorpusLine> corpus =
      readCorpus(std::string(ZELKO_SOURCE_DIR) + "/tests/policy/exec_corpus.tsv");
  const std::vector<std::string> dict =
      readDictionary(std::string(ZELKO_SOURCE_DIR) + "/src/policy/check_exec_fuzzer.dict");
  ASSERT_GE(dict.size(), 50u);
  std::mt19937 rng(20240522);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int inputs = 0;
  for (const CorpusLine& c : corpus) {
    const std::string& cmd = c.command;
    runFuzzTarget(cmd);
    for (int round = 0; round < 8; ++round) {
      std::string mutated = cmd;
      const size_t at = mutated.empty() ? 0 : pick(mutated.size() + 1);
      switch (round % 4) {
        case 0:  // a dictionary token somewhere
          mutated.insert(at, dict[pick(dict.size())]);
          break;
        case 1:  // one byte gone
          if (at < mutated.size()) mutated.erase(at, 1);
          break;
        case 2:  // cut short
          mutated.resize(at);
          break;
        default:  // one byte replaced by any byte
          if (at < mutated.size()) mutated[at] = static_cast<char>(pick(256));
          break;
      }
      runFuzzTarget(mutated);
      ++inputs;
    }
  }
  // Commands made of dictionary tokens alone, up to a few hundred bytes.
  for (int round = 0; round < 4000; ++round) {
    std::string mixed;
    for (size_t n = pick(24); n > 0; --n) {
      mixed += dict[pick(dict.size())];
      if (pick(3) != 0) mixed += ' ';
    }
    runFuzzTarget(mixed);
    ++inputs;
  }
  // Reaching here means no check aborted.
  EXPECT_GT(inputs, 5000);
}

}  // namespace
}  // namespace zelko::policy
