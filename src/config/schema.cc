// The schema step. A file declares the schema it was written for; older files
// are brought forward by the upgrade steps, newer ones are read as far as this
// program understands them, with a notice. Only the tree in memory changes.

#include "config/schema.h"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace zelko::config {
namespace {

// The declared version: the integer part of a number (saturated at the ends of
// the int64 range), 0 for anything else.
int64_t declaredVersion(const Json& tree) {
  auto it = tree.find("schema_version");
  if (it == tree.end() || !it->is_number()) return 0;
  const double v = std::trunc(it->get<double>());
  // 2^63 is exactly representable; every double below it (and at or above
  // -2^63) converts without overflow.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!(v < kTwoTo63)) return std::numeric_limits<int64_t>::max();
  if (v < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

const std::vector<SchemaUpgrade>& schemaUpgrades() {
  static const std::vector<SchemaUpgrade> kSteps;
  return kSteps;
}

std::vector<std::string> migrateSchema(Json& tree, const std::vector<SchemaUpgrade>& steps,
                                       int64_t target) {
  if (!tree.is_object()) tree = Json::object();
  int64_t declared = declaredVersion(tree);
  if (declared == 0) declared = 1;  // files from before the key existed

  std::vector<std::string> notices;
  if (declared > target) {
    notices.push_back(fmt::format(
        "config declares schema v{} but this zelko understands up to v{}; settings newer than "
        "v{} are ignored — upgrade zelko, or see docs/CONFIG-SCHEMA.md for the supported "
        "downgrade path",
        declared, target, target));
  } else {
    // Only versions that have steps can do anything, so walk those (in
    // increasing order) rather than every number from a possibly huge
    // negative declared version up to the target.
    std::set<int64_t> versions;
    for (const SchemaUpgrade& step : steps) {
      if (step.from >= declared && step.from < target) versions.insert(step.from);
    }
    for (int64_t version : versions) {
      for (const SchemaUpgrade& step : steps) {
        if (step.from != version) continue;
        std::vector<std::string> more = step.apply(tree, target);
        notices.insert(notices.end(), more.begin(), more.end());
      }
    }
  }
  // The decoded record always carries the target version; keys a newer schema
  // added find no field and are ignored.
  tree["schema_version"] = target;
  return notices;
}

}  // namespace zelko::config
