/*
 * Computes SHA-256 through OpenSSL's EVP interface. One algorithm handle is fetched per process,
 * and each thread reuses a single digest context. hash_parts streams the parts in order through
 * that context; the other two functions wrap it.
 */
#include "ledger/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "base/hex.h"
#include "base/result.h"

namespace brenvik {
namespace {

const EVP_MD* sha256() {
  // The static local is initialised once, even with concurrent first calls. The handle is kept for
  // the life of the process, and a failed fetch is fatal.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched)
      fatal("SHA-256 is not available from OpenSSL");
    return fetched;
  }();
  return md;
}

// One digest context per thread, reused across calls.
EVP_MD_CTX* thread_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
  if (!ctx)
    fatal("cannot allocate a digest context");
  return ctx.get();
}

}  // namespace

Digest hash_parts(std::span<const std::string_view> parts) {
  // EVP_DigestInit_ex2 below resets this reused context, so no state from an earlier call carries
  // over.
  EVP_MD_CTX* ctx = thread_context();
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1)
    fatal("SHA-256 init failed");
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1)
      fatal("SHA-256 update failed");
  }
  // len must come back as 32, the size of Digest.
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size())
    fatal("SHA-256 final failed");
  return out;
}

Digest hash_parts(std::initializer_list<std::string_view> parts) {
  return hash_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string hash_hex(std::string_view bytes) {
  return to_hex(hash_parts({bytes}));
}

}  // namespace brenvik
