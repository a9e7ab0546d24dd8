// Ledger rows from arbitrary bodies, one per line, hashed and signed as the store would (so that
// the checks past the hash are reached); "@PREV@", "@KEY@" and "@PUB@" stand for the previous
// hash, the key id and the public key. Verification must never fail in another way, and must
// give the same answer on one thread as on several.
#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/result.h"
#include "base/work_queue.h"
#include "ledger/event.h"
#include "ledger/verify.h"

namespace {

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenvik;
  static const SigningKey key = parse_signing_key(std::string(64, '3')).value();
  static const std::string pub = to_hex(key.public_key());
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<LedgerRow> rows;
  std::string prev(kGenesisPrev);
  size_t start = 0;
  while (start <= input.size() && rows.size() < 64) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos)
      end = input.size();
    std::string body = input.substr(start, end - start);
    replace_all(body, "@PREV@", prev);
    replace_all(body, "@KEY@", key.key_id());
    replace_all(body, "@PUB@", pub);
    LedgerRow row;
    row.seq = rows.size() + 1;
    row.hash = event_hash(body);
    Signature sig = key.sign(as_bytes_view(row.hash));
    row.sig.assign(sig.begin(), sig.end());
    row.key_id = key.key_id();
    row.body = std::move(body);
    prev = to_hex(row.hash);
    rows.push_back(std::move(row));
    start = end + 1;
  }
  // One queue for every input; a capacity short of the window has the checks prepare some
  // slices themselves.
  static WorkQueue queue(3, 8);
  ChainResult one = verify_chain(rows);
  ChainResult many = verify_chain(rows, &queue);
  if (one.has_value() != many.has_value() || (one && *one != *many) ||
      (!one && one.error() != many.error()))
    fatal("verification differs between one thread and several");
  return 0;
}
