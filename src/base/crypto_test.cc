// SHA-256 feeds the event log's hash chain, so it is checked against the
// published test vectors; the random helpers are checked for range and spread.

#include "base/crypto.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zelko {
namespace {

struct DigestCase {
  std::string input;
  std::string_view hex;
};

const DigestCase kDigestCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256HexTest, MatchesPublishedVectors) {
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(sha256Hex(c.input), c.hex);
  }
}

TEST(Sha256Test, GivesTheSameDigestsWhenReused) {
  Sha256 hasher;
  for (int round = 0; round < 2; ++round) {
    for (const DigestCase& c : kDigestCases) {
      SCOPED_TRACE(c.hex);
      EXPECT_EQ(hasher.hex(c.input), c.hex);
      std::array<char, 64> out{};
      hasher.hex(c.input, out.data());
      EXPECT_EQ(std::string_view(out.data(), out.size()), c.hex);
    }
  }
}

// The one-shot EVP digest, an independent path through OpenSSL.
std::string evpSha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Every length from 0 to past three blocks, so that the padding falls in the
// same block as the data's end, fills it exactly, and spills into the next
// one; each piece differs from the one before so that nothing left in the
// reused context from the previous piece can go unnoticed.
TEST(Sha256Test, AgreesWithTheOneShotDigestAcrossBlockBoundaries) {
  Sha256 hasher;
  std::string data;
  for (size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    data.assign(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + n * 7) & 0xff);
    std::array<char, 64> out{};
    hasher.hex(data, out.data());
    EXPECT_EQ(std::string_view(out.data(), out.size()), evpSha256Hex(data));
  }
}

bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RandomHexTest, GivesTwoLowerCaseHexDigitsPerByte) {
  const size_t kSizes[] = {0, 1, 16, 32};
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    Result<std::string> hex = randomHex(n);
    ASSERT_TRUE(hex.has_value()) << hex.error().message();
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_TRUE(isLowerHex(*hex)) << *hex;
  }
}

TEST(RandomHexTest, DoesNotRepeatItself) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> hex = randomHex(16);
    ASSERT_TRUE(hex.has_value());
    seen.insert(*hex);
    digits.insert(hex->begin(), hex->end());
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(digits.size(), 16u);  // 1600 digits use every hex digit
}

TEST(RandomBytesTest, FillsTheWholeBuffer) {
  // The chance that a given byte stays zero in all 8 fills is 2^-64.
  std::array<std::byte, 64> seen_nonzero{};
  for (int i = 0; i < 8; ++i) {
    std::array<std::byte, 64> buf{};
    ASSERT_TRUE(randomBytes(buf).has_value());
    for (size_t j = 0; j < buf.size(); ++j) seen_nonzero[j] |= buf[j];
  }
  for (size_t j = 0; j < seen_nonzero.size(); ++j) {
    EXPECT_NE(seen_nonzero[j], std::byte{0}) << "byte " << j;
  }
  EXPECT_TRUE(randomBytes(std::span<std::byte>()).has_value());
}

TEST(RandomBelowTest, StaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(randomBelow(0).value(), 0u);
  EXPECT_EQ(randomBelow(1).value(), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    Result<uint64_t> v = randomBelow(10);
    ASSERT_TRUE(v.has_value());
    ASSERT_LT(*v, 10u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 10u);
  const uint64_t kHuge = (uint64_t{1} << 63) + 1;  // worst case for modulo bias rejection
  for (int i = 0; i < 100; ++i) EXPECT_LT(randomBelow(kHuge).value(), kHuge);
}

TEST(UniformRandomTest, StaysInTheUnitIntervalAndSpreads) {
  double sum = 0;
  std::set<double> seen;
  for (int i = 0; i < 2000; ++i) {
    double v = uniformRandom();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    sum += v;
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 1990u);
  EXPECT_NEAR(sum / 2000, 0.5, 0.05);  // more than seven standard deviations
}

}  // namespace
}  // namespace zelko
