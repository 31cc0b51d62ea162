#pragma once

// The schema step: brings the generic tree read from config.json to the schema
// version this program understands, collecting notices for the operator. It
// works only on the tree in memory; the file keeps its old version until
// something saves the configuration.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zelko::config {

struct SchemaUpgrade {
  int64_t from;  // the version this step upgrades from
  std::function<std::vector<std::string>(Json& tree, int64_t target)> apply;
};

// The upgrade steps of this release (none yet at schema version 1).
const std::vector<SchemaUpgrade>& schemaUpgrades();

// Runs the steps from the tree's declared version up to `target` and sets
// "schema_version" in the tree to `target`. Never fails; gives the notices.
std::vector<std::string> migrateSchema(Json& tree, const std::vector<SchemaUpgrade>& steps,
                                       int64_t target);

}  // namespace zelko::config
