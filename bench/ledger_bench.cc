// Sealing, hashing and signature checks, beside OpenSSL's own Ed25519 rates measured in the same
// run: sealing should cost little more than one signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>

#include "bench/bench_support.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"

namespace brenvik {
namespace {

using bench::bench_key;

// Only the number of data members differs between calls; the other fields are fixed, so timings
// differ by the data size alone.
EventBody body_with_members(size_t members) {
  EventBody body;
  body.seq = 1234;
  body.ts = 1700000000000;
  body.session = "s_00112233aabbccdd";
  body.kind = kind::kToolFinished;
  body.actor = Actor{"agent", bench_key().key_id()};
  body.prev = std::string(64, 'a');
  body.data = JsonValue::object();
  for (size_t i = 0; i < members; ++i)
    body.data["member_" + std::to_string(i)] = "value";
  return body;
}

void BM_SealEventSmall(benchmark::State& state) {
  SigningKey key = bench_key();
  // The body is built before the loop, so only seal_event is timed.
  EventBody body = body_with_members(3);
  for (auto _ : state)
    benchmark::DoNotOptimize(seal_event(body, key));
}
BENCHMARK(BM_SealEventSmall);

void BM_SealEvent10000Members(benchmark::State& state) {
  SigningKey key = bench_key();
  EventBody body = body_with_members(10000);
  for (auto _ : state)
    benchmark::DoNotOptimize(seal_event(body, key));
}
BENCHMARK(BM_SealEvent10000Members);

void BM_HashParts(benchmark::State& state) {
  // A body of range(0) copies of 'x', so the hashed size is exactly the argument.
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(hash_parts({kLedgerTag, body}));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 256 bytes and 64 << 10 = 65,536 bytes.
BENCHMARK(BM_HashParts)->Arg(256)->Arg(64 << 10);

void BM_VerifySignature(benchmark::State& state) {
  SigningKey key = bench_key();
  // Hash and signature are made once; only verification is timed.
  Digest hash = hash_parts({"message"});
  Signature sig = key.sign(as_bytes_view(hash));
  for (auto _ : state)
    benchmark::DoNotOptimize(verify_signature(key.public_key(), as_bytes_view(hash), sig));
}
BENCHMARK(BM_VerifySignature);

// The baselines: OpenSSL signing and verifying 32 bytes with one reused key, nothing else.
void BM_OpenSslEd25519Sign(benchmark::State& state) {
  // A fixed seed gives the same key each run, made once outside the loop.
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  std::array<uint8_t, 32> msg{};
  std::array<uint8_t, 64> sig{};
  for (auto _ : state) {
    // A fresh context each iteration, so creating and freeing it is part of the timed cost.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_OpenSslEd25519Sign);

// Defined in bench_support; the name set here is the one print_ratio looks up.
BENCHMARK(bench::BM_OpenSslEd25519Verify)->Name("BM_OpenSslEd25519Verify");

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  // Three ratios against OpenSSL, printed after all benchmarks.
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    std::printf("Against OpenSSL's own Ed25519 in this run:\n");
    r.print_ratio("BM_SealEventSmall", "BM_OpenSslEd25519Sign");
    r.print_ratio("BM_SealEvent10000Members", "BM_OpenSslEd25519Sign");
    r.print_ratio("BM_VerifySignature", "BM_OpenSslEd25519Verify");
  });
}
