#include "policy/shell_text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/run_binary.h"

namespace zelko::policy {
namespace {

using ::testing::ElementsAreArray;

struct ShellWordCase {
  std::string_view word, read;
};

// Words that /bin/sh, run as zelko runs commands ("sh -c TEXT", no further
// arguments), reads exactly as shellWord does.
constexpr ShellWordCase kSameAsTheShell[] = {
    {"s''h", "sh"},
    {"s\\h", "sh"},
    {"\\bash", "bash"},
    {"b\"as\"h", "bash"},
    {"'/bin/sh'", "/bin/sh"},
    // Empty in "sh -c TEXT": $@, $*, $1 to $9, braced too.
    {"ba$@sh", "bash"},
    {"\"ba$*sh\"", "bash"},
    {"s${1}h", "sh"},
    {"s${12}h", "sh"},
    {"s${@}h", "sh"},
    {"$10", "0"},  // $1 followed by 0
    {"$", "$"},
    // Single quotes keep everything; double quotes expand and keep most backslashes.
    {"'$@'", "$@"},
    {"'a\\b'", "a\\b"},
    {"\"a\\$b\"", "a$b"},
    {"\"a\\b\"", "a\\b"},
    {"\"a\\\"b\"", "a\"b"},
    {"\\'x", "'x"},
    {"\\\\", "\\"},
};

TEST(ShellWordTest, ReadsQuotesBackslashesAndEmptyExpansions) {
  for (const ShellWordCase& c : kSameAsTheShell) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shellWord(c.word), c.read);
  }
  // Where the shell would do more than the text tells, the word is left as
  // it stands: other variables ($0 is a shell of its own, see commandName),
  // substitutions, unclosed braces and quotes (syntax errors to the shell).
  const ShellWordCase kTextOnly[] = {
      {"$0", "$0"},         {"${0}", "${0}"}, {"$x", "$x"},
      {"$(curl", "$(curl"}, {"${@", "${@"},   {"'unclosed", "unclosed"},
      {"\"$@", ""},         {"a\\", "a"},     {"", ""},
  };
  for (const ShellWordCase& c : kTextOnly) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shellWord(c.word), c.read);
  }
}

TEST(ShellWordTest, AgreesWithTheRealShell) {
  // One /bin/sh prints each word between brackets, one per line.
  std::string script;
  std::string expected;
  for (const ShellWordCase& c : kSameAsTheShell) {
    script.append("printf '[%s]\\n' ").append(c.word).append("\n");
    expected.append("[").append(c.read).append("]\n");
  }
  const zelko::testing::RunResult r =
      zelko::testing::runProgram({"/bin/sh", "-c", script}, zelko::testing::RunOptions{});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

TEST(WordListTest, KeepsWordsAsWrittenAndAsReadIndexForIndex) {
  WordList list;
  list.append("curl  s''h \"ba\"$@sh");
  list.append("x\\y plain");
  EXPECT_THAT(list.words(), ElementsAreArray({"curl", "sh", "bash", "xy", "plain"}));
  const std::vector<std::string_view> raw = {"curl", "s''h", "\"ba\"$@sh", "x\\y", "plain"};
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(list.raw(i), raw[i]) << i;
  EXPECT_EQ(list.indexOf(list.words().subspan(3)), 3u);
  // Rewritten words outlive further appends (their storage never moves).
  const std::string_view read = list.words()[1];
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "'q' ";
  list.append(many);
  EXPECT_EQ(read, "sh");
  EXPECT_EQ(list.size(), 2005u);
  EXPECT_EQ(list.words().back(), "q");
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  list.append("a''b");
  EXPECT_THAT(list.words(), ElementsAreArray({"ab"}));
  EXPECT_EQ(list.raw(0), "a''b");
}

TEST(ShellTextTest, ShellWordEndSkipsQuotedWhiteSpace) {
  struct Case {
    std::string_view text;
    size_t from, end;
  };
  const Case kCases[] = {
      {"-c 'a b' c", 3, 8}, {"-c \"a \\\" b\" c", 3, 11},  // an escaped double quote closes nothing
      {"-c a\\ b c", 3, 7},                                // an escaped space does not end the word
      {"-c 'open", 3, 8},                                  // an unclosed quote runs to the end
      {"abc", 0, 3},        {"a\u3000b", 0, 1},            // Unicode white space ends a word too
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shellWordEnd(c.text, c.from), c.end);
  }
}

}  // namespace
}  // namespace zelko::policy
