// libFuzzer target: a tool name and arbitrary JSON arguments as a model might
// send them (the input is split in two), through the call repair. The
// model's input is never changed, the repaired input is always an object, a
// call reported unchanged is the call as sent, and repairing a repaired call
// changes nothing more.

#include <cstdint>
#include <optional>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/json.h"
#include "testing/fuzzing.h"
#include "tools/call_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string name = input.ConsumeRandomLengthString(64);
  std::optional<zelko::Json> args;
  if (auto tree = zelko::parseJson(input.ConsumeRemainingBytesAsString())) args = std::move(*tree);
  const std::optional<zelko::Json> sent = args;

  const zelko::tools::NormalizedCall call = zelko::tools::normalizeCall(name, args);
  ZELKO_FUZZ_CHECK(args == sent);
  ZELKO_FUZZ_CHECK(call.input.is_object());
  if (!call.changed) {
    ZELKO_FUZZ_CHECK(call.name == name);
    ZELKO_FUZZ_CHECK(call.input == (args && args->is_object() ? *args : zelko::Json::object()));
  }

  const zelko::tools::NormalizedCall again = zelko::tools::normalizeCall(call.name, call.input);
  ZELKO_FUZZ_CHECK(!again.changed);
  ZELKO_FUZZ_CHECK(again.name == call.name && again.input == call.input);
  return 0;
}
