// SHA-256 and randomness from OpenSSL's libcrypto. The reusable digest keeps
// one EVP context alive so hashing a long log costs no allocation per line.

#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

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

}  // namespace

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  return h.hex(data);
}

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
