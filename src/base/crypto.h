#pragma once

// SHA-256 in lower-case hex and cryptographic randomness (OpenSSL).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelko {

std::string sha256Hex(std::string_view data);

// Hashes many short pieces one after another at little cost beyond the
// compression rounds themselves (no allocation per piece). Not thread-safe:
// one per thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Hashes `data` and writes 64 lower-case hex characters to `hex_out`.
  void hex(std::string_view data, char hex_out[64]);
  std::string hex(std::string_view data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills `out` from the system's cryptographic source.
Status randomBytes(std::span<std::byte> out);
// `n` random bytes as 2n lower-case hex characters.
Result<std::string> randomHex(size_t n);
// A uniformly random integer in [0, n) from the cryptographic source; 0 when n is 0.
Result<uint64_t> randomBelow(uint64_t n);
// A fast non-cryptographic uniform double in [0, 1) (retry jitter).
double uniformRandom();

}  // namespace zelko
