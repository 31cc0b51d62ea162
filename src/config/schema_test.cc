/*
 * Checks migrateSchema against tables of recording steps, each of which appends its label to a
 * "ran" array in the tree and returns one notice naming the target. The tests cover the run order,
 * how the declared version is read and clamped, the single notice for a file newer than the
 * target, and the empty step list of this release.
 */
#include "config/schema.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelko::config {
namespace {

// A step that records when it ran (in the tree itself) and gives one notice.
SchemaUpgrade recordingStep(int64_t from, std::string label) {
  return {from, [label](Json& tree, int64_t target) {
            tree["ran"].push_back(label);
            return std::vector<std::string>{fmt::format("{} (target v{})", label, target)};
          }};
}

TEST(MigrateSchemaTest, RunsStepsInVersionOrderThenTableOrder) {
  // Steps are grouped by their from version and the versions are visited in increasing order.
  // Within one version the steps run in table order, so 1a comes before 1b even though 3a is
  // listed first.
  const std::vector<SchemaUpgrade> steps = {
      recordingStep(3, "3a"), recordingStep(1, "1a"), recordingStep(2, "2a"),
      recordingStep(1, "1b"), recordingStep(4, "4a"),  // 4 is not below the target
  };
  Json tree = {{"schema_version", 1}};
  const std::vector<std::string> notices = migrateSchema(tree, steps, 4);
  EXPECT_EQ(notices, (std::vector<std::string>{"1a (target v4)", "1b (target v4)", "2a (target v4)",
                                               "3a (target v4)"}));
  EXPECT_EQ(tree["ran"], Json({"1a", "1b", "2a", "3a"}));
  EXPECT_EQ(tree["schema_version"], 4);
}

TEST(MigrateSchemaTest, StartsAtTheDeclaredVersion) {
  struct Case {
    Json declared;  // null: the key is absent
    std::vector<std::string> ran;
  };
  const std::vector<SchemaUpgrade> steps = {recordingStep(1, "1"), recordingStep(2, "2"),
                                            recordingStep(-1, "-1"), recordingStep(0, "0")};
  // The target is 3, so steps from -1 through 2 can run. 2.9 truncates to 2 and runs only step 2.
  // -1e300 saturates to the int64 minimum yet still reaches just the four listed steps. 3 equals
  // the target and runs nothing.
  const Case kCases[] = {
      {nullptr, {"1", "2"}},  // missing counts as 0, and 0 as 1: no step from 0
      {0, {"1", "2"}},
      {"2", {"1", "2"}},  // not a number
      {2.9, {"2"}},
      {-1.5, {"-1", "0", "1", "2"}},  // truncated toward zero
      {-3, {"-1", "0", "1", "2"}},
      {-1e300, {"-1", "0", "1", "2"}},  // no walk over every version in between
      {3, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.declared.dump());
    Json tree = Json::object();
    if (!c.declared.is_null()) tree["schema_version"] = c.declared;
    migrateSchema(tree, steps, 3);
    std::vector<std::string> ran;
    if (tree.contains("ran")) ran = tree["ran"].get<std::vector<std::string>>();
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(tree["schema_version"], 3);
  }
}

TEST(MigrateSchemaTest, NewerFileGivesOnlyTheNoticeAndRunsNoStep) {
  // 7.5 truncates to 7, which is above target 2, so no step runs, not even the one from 1.
  Json tree = {{"schema_version", 7.5}, {"new_key", true}};
  const std::vector<std::string> notices =
      migrateSchema(tree, {recordingStep(1, "1"), recordingStep(7, "7")}, 2);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "config declares schema v7 but this zelko understands up to v2; settings newer than "
            "v2 are ignored — upgrade zelko, or see docs/CONFIG-SCHEMA.md for the supported "
            "downgrade path");
  EXPECT_FALSE(tree.contains("ran"));
  EXPECT_EQ(tree["schema_version"], 2);
  EXPECT_EQ(tree["new_key"], true) << "the step leaves unknown keys to decoding";
}

TEST(MigrateSchemaTest, ThisReleaseHasNoStepsAndANullTreeIsEmpty) {
  EXPECT_TRUE(schemaUpgrades().empty());
  // A null tree is replaced by an empty object before the version is read, so it ends holding only
  // the version key.
  Json tree;  // null
  EXPECT_TRUE(migrateSchema(tree, schemaUpgrades(), 1).empty());
  EXPECT_EQ(tree, Json({{"schema_version", 1}}));
}

}  // namespace
}  // namespace zelko::config
