// SHA-256 and randomness from OpenSSL's libcrypto. The reusable digest hashes
// one short piece after another (the lines of a session log, about 300 bytes
// each), so what a digest costs beyond its compression rounds matters as much
// as the rounds themselves.

// SHA256_Init/Update/Final are marked deprecated in OpenSSL 3 in favour of
// EVP, but they run the same compression code (SHA-NI where the CPU has it)
// and cost a few nanoseconds around it, where each EVP init and final goes
// through the provider layer: on 300-byte lines that layer alone costs about
// half as much as the hashing. Builds without the deprecated API use EVP.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <emmintrin.h>

#include <random>

namespace zelko {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void toHex(const unsigned char* digest, size_t len, char* out) {
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
}

// toHex of 16 bytes at once: a byte loop over every digest of a long log
// costs a tenth of the hashing itself.
void toHex16(const unsigned char* in, char* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i low_mask = _mm_set1_epi8(0x0f);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
  const __m128i low = _mm_and_si128(bytes, low_mask);
  // A nibble n becomes '0' + n, and 'a' - 10 + n from 10 on.
  auto digits = [](__m128i n) {
    const __m128i letter = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
    const __m128i base =
        _mm_add_epi8(_mm_set1_epi8('0'), _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
    return _mm_add_epi8(n, base);
  };
  const __m128i h = digits(high), l = digits(low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(h, l));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(h, l));
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  return h.hex(data);
}

#ifndef OPENSSL_NO_DEPRECATED_3_0

struct Sha256::Impl {};

Sha256::Sha256() = default;
Sha256::~Sha256() = default;

void Sha256::hex(std::string_view data, char hex_out[64]) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(digest, &ctx);
  toHex16(digest, hex_out);
  toHex16(digest + 16, hex_out + 32);
}

#else

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Fetched once: passing EVP_sha256() to every init makes OpenSSL 3 look the
  // algorithm up again under a lock, which costs more than hashing a log line.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ~Impl() {
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::hex(std::string_view data, char hex_out[64]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
  EVP_DigestFinal_ex(impl_->ctx, digest, &len);
  toHex(digest, len, hex_out);
}

#endif

std::string Sha256::hex(std::string_view data) {
  std::string out(64, '0');
  hex(data, out.data());
  return out;
}

Status randomBytes(std::span<std::byte> out) {
  if (out.empty()) return {};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    return fail(Error("crypto/rand: cannot read random bytes"));
  }
  return {};
}

Result<std::string> randomHex(size_t n) {
  std::string raw(n, '\0');
  ZELKO_RETURN_IF_ERROR(randomBytes(std::as_writable_bytes(std::span(raw))));
  std::string out(2 * n, '0');
  toHex(reinterpret_cast<const unsigned char*>(raw.data()), n, out.data());
  return out;
}

Result<uint64_t> randomBelow(uint64_t n) {
  if (n == 0) return uint64_t{0};
  // Rejection sampling keeps the result uniform for any n.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    ZELKO_RETURN_IF_ERROR(randomBytes(std::as_writable_bytes(std::span(&v, 1))));
    if (v < limit) return v % n;
  }
}

double uniformRandom() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace zelko
