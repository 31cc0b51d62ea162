#pragma once

// The two fields a chain check needs, read without a full decode. A line in
// the exact form the writer gives a record (keys t, seq, session, kind and
// then text, meta, prev as present, compact, no white space, plain numbers)
// is checked byte by byte as it is read, which proves that EventDecoder would
// accept it too; its "seq" and "prev" come out as EventDecoder would give
// them. Any other line is left to EventDecoder: the scan then answers that
// it does not know, never that the line is not a record.

#include <cstdint>
#include <string_view>

namespace zelko::eventlog {

struct ChainFields {
  uint64_t seq = 0;
  std::string_view prev;  // points into the scanned line; empty when absent
};

// True when `line` (no "\n") has the writer's form and decodes as a record;
// `out` then holds its seq and prev. False when the full decoder must judge
// the line; `out` is then unspecified. Reads no byte past the line's end.
bool scanChainFields(std::string_view line, ChainFields& out);

}  // namespace zelko::eventlog
