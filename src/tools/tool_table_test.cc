// The table is read by the definitions, the dispatch, the call summary and
// the repair; a record that contradicts itself would break one of them
// quietly, so every record is checked against the others' expectations.

#include "tools/tool_table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "tools/call_repair.h"

namespace zelko::tools {
namespace {

bool declares(const Tool& tool, std::string_view arg) {
  for (const ToolArg& a : tool.args) {
    if (a.name == arg) return true;
  }
  return false;
}

TEST(ToolTableTest, EveryRecordNamesOnlyArgumentsItDeclares) {
  for (const Tool& tool : toolTable()) {
    SCOPED_TRACE(tool.name);
    EXPECT_NE(tool.run, nullptr);
    EXPECT_FALSE(tool.args.empty());
    EXPECT_TRUE(declares(tool, tool.summary_arg));
    if (!tool.summary_size_arg.empty()) {
      EXPECT_TRUE(declares(tool, tool.summary_size_arg));
    }
    // A lone value can only stand for the argument of a one-argument tool.
    if (!tool.sole_arg.empty()) {
      EXPECT_EQ(tool.args.size(), 1u);
      EXPECT_TRUE(declares(tool, tool.sole_arg));
    }
    for (const Alias& a : tool.arg_aliases) {
      SCOPED_TRACE(a.from);
      EXPECT_TRUE(declares(tool, a.to));
      EXPECT_EQ(foldKey(a.from), a.from);
    }
  }
}

TEST(ToolTableTest, EverySpellingOfANameBelongsToOneTool) {
  std::set<std::string> seen;
  for (const Tool& tool : toolTable()) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(findTool(tool.name), &tool);
    EXPECT_TRUE(seen.insert(foldKey(tool.name)).second);
    for (std::string_view alias : tool.aliases) {
      SCOPED_TRACE(alias);
      // Stored normalised, since the repair compares normalised names.
      EXPECT_EQ(foldKey(alias), alias);
      EXPECT_TRUE(seen.insert(std::string(alias)).second);
      EXPECT_EQ(normalizeCall(alias, std::nullopt).name, tool.name);
    }
  }
  EXPECT_EQ(findTool("Exec"), nullptr);
  EXPECT_EQ(findTool(""), nullptr);
}

}  // namespace
}  // namespace zelko::tools
