#include "ledger/verify.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "base/hex.h"
#include "ledger/event.h"
#include "ledger/keys.h"

namespace brenvik {
namespace {

// Rows handed to the workers at once; the one-pass checks then walk the batch in order.
constexpr size_t kBatchRows = 2048;
// Rows a worker takes at a time from a batch.
constexpr size_t kSliceRows = 64;
// Below this many rows (when the caller did not choose) threads cost more than they save.
constexpr size_t kParallelFrom = 512;
constexpr unsigned kMaxWorkers = 64;

// What a worker finds out about one row without knowing what came before it.
struct Prepared {
  bool hash_ok = false;
  std::optional<Result<EventBody>> body;  // read only when the hash matched
  // The writer signature, checked ahead with the writer key in force when the batch began.
  bool sig_checked = false;
  bool sig_ok = false;
  PublicKey sig_key{};
};

struct Approver {
  PublicKey key;
  std::string name;
};

const std::string* string_member(const JsonValue& data, const char* name) {
  if (!data.is_object())
    return nullptr;
  auto it = data.find(name);
  if (it == data.end() || !it->is_string())
    return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<PublicKey> key_member(const JsonValue& data, const char* name) {
  const std::string* text = string_member(data, name);
  if (!text)
    return std::nullopt;
  return decode_key_hex(*text);
}

void prepare_row(const LedgerRow& row, const std::optional<PublicKey>& writer,
                 const std::string& writer_id, Prepared& out) {
  out.hash_ok = event_hash(row.body) == row.hash;
  if (!out.hash_ok)
    return;
  out.body = read_event_body(std::string_view(row.body));
  // A row that fails before the signature step needs no signature check.
  if (!*out.body || !writer || row.key_id != writer_id || (*out.body)->actor.key != row.key_id)
    return;
  out.sig_checked = true;
  out.sig_key = *writer;
  out.sig_ok = verify_signature(*writer, as_bytes_view(row.hash), row.sig);
}

// The state of the one pass, made fresh for every call.
class Verifier {
 public:
  Verifier() { m_hashes.push_back(Digest{}); }

  // The checks of one row, in order; the first failure ends the verification.
  std::optional<ChainError> check(const LedgerRow& row, Prepared& pre) {
    auto fail = [&](std::string reason) { return ChainError{row.seq, std::move(reason)}; };
    if (row.seq != m_expected)
      return fail("sequence gap: expected " + std::to_string(m_expected));
    if (!pre.hash_ok)
      return fail("hash mismatch");
    if (!*pre.body)
      return fail("unparseable body: " + pre.body->error().message());
    EventBody& body = **pre.body;
    if (body.seq != row.seq)
      return fail("body seq differs from row seq");
    if (body.prev != m_prev)
      return fail("broken link to previous event");
    if (row.seq == 1) {
      if (body.kind != "ledger.genesis")
        return fail("first event is not genesis");
      auto key = key_member(body.data, "pubkey");
      if (!key)
        return fail("genesis has no public key");
      set_writer(*key);
    }
    if (row.key_id != m_writer_id || body.actor.key != row.key_id)
      return fail("event written by an unknown key");
    bool sig_ok = pre.sig_checked ? pre.sig_ok
                                  : verify_signature(*m_writer, as_bytes_view(row.hash), row.sig);
    if (!sig_ok)
      return fail("bad writer signature");
    if (auto error = apply_kind(row, body))
      return error;
    m_prev = to_hex(row.hash);
    m_hashes.push_back(row.hash);
    ++m_expected;
    return std::nullopt;
  }

  ChainResult finish(uint64_t last_seq) {
    if (m_hashes.size() == 1)
      return tl::unexpected(ChainError{0, "empty ledger"});
    return ChainReport{m_prev, m_writer_id, std::move(m_approvals), last_seq, last_seq};
  }

  const std::optional<PublicKey>& writer() const { return m_writer; }
  const std::string& writer_id() const { return m_writer_id; }

 private:
  void set_writer(const PublicKey& key) {
    m_writer = key;
    m_writer_id = derive_key_id(key);
    m_approvers[m_writer_id] = Approver{key, "this device"};
  }

  std::optional<ChainError> apply_kind(const LedgerRow& row, const EventBody& body) {
    auto fail = [&](std::string reason) { return ChainError{row.seq, std::move(reason)}; };
    const std::string& kind = body.kind;
    if (kind == "key.rotated") {
      auto key = key_member(body.data, "pubkey");
      if (!key)
        return fail("key rotation names no new key");
      m_approvers.erase(m_writer_id);
      set_writer(*key);
    } else if (kind == "device.paired") {
      auto key = key_member(body.data, "sign_pub");
      if (!key)
        return fail("paired device has no key");
      const std::string* name = string_member(body.data, "name");
      m_approvers[derive_key_id(*key)] = Approver{*key, name ? *name : "device"};
    } else if (kind == "device.revoked") {
      if (const std::string* key_id = string_member(body.data, "key_id"))
        m_approvers.erase(*key_id);
    } else if (kind == "approval.requested") {
      auto request = ApprovalRequest::from_value(body.data);
      if (!request)
        return fail("malformed approval request");
      if (request->head_seq >= m_hashes.size() ||
          to_hex(m_hashes[request->head_seq]) != request->head_hash)
        return fail("approval request names a head not in this chain");
      std::string hash = hash_approval_request(*request);
      m_open.insert_or_assign(std::move(hash), std::move(*request));
    } else if (kind == "approval.decided") {
      auto decision = SignedDecision::from_value(body.data);
      if (!decision)
        return fail("malformed approval decision");
      auto open = m_open.find(decision->request_hash);
      if (open == m_open.end())
        return fail("decision without a matching request");
      ApprovalRequest request = std::move(open->second);
      m_open.erase(open);
      auto approver = m_approvers.find(decision->approver_key);
      if (approver == m_approvers.end())
        return fail("approval by an unknown or revoked device");
      if (!verify_decision(*decision, approver->second.key))
        return fail("bad approval signature");
      if (body.ts > request.expires_at)
        return fail("approval recorded after the request expired");
      m_approvals.push_back(VerifiedApproval{request.call_id, decision->approver_key,
                                             approver->second.name, row.seq, decision->decision});
    }
    return std::nullopt;
  }

  uint64_t m_expected = 1;
  std::string m_prev{kGenesisPrev};
  std::vector<Digest> m_hashes;  // entry n: hash of event n; entry 0: zeros
  std::optional<PublicKey> m_writer;
  std::string m_writer_id;
  std::map<std::string, Approver> m_approvers;
  std::map<std::string, ApprovalRequest> m_open;
  std::vector<VerifiedApproval> m_approvals;
};

// Prepares rows [begin, end) on `workers` threads, the calling thread among them.
void prepare_batch(const std::vector<LedgerRow>& rows, size_t begin, size_t end,
                   const std::optional<PublicKey>& writer, const std::string& writer_id,
                   unsigned workers, std::vector<Prepared>& out) {
  size_t count = end - begin;
  out.clear();
  out.resize(count);
  size_t slices = (count + kSliceRows - 1) / kSliceRows;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t slice; (slice = next.fetch_add(1)) < slices;) {
      size_t from = slice * kSliceRows;
      size_t to = std::min(count, from + kSliceRows);
      for (size_t i = from; i < to; ++i)
        prepare_row(rows[begin + i], writer, writer_id, out[i]);
    }
  };
  unsigned helpers = static_cast<unsigned>(std::min<size_t>(workers, slices)) - 1;
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i)
    threads.emplace_back(work);
  work();
}  // the helpers are joined here

}  // namespace

ChainResult verify_chain(std::vector<LedgerRow> rows, unsigned workers) {
  if (workers == 0) {
    workers = rows.size() < kParallelFrom ? 1 : std::max(1u, std::thread::hardware_concurrency());
  }
  workers = std::min(workers, kMaxWorkers);

  Verifier verifier;
  std::vector<Prepared> prepared;
  size_t at = 0;
  while (at < rows.size()) {
    // Until the genesis has named the writer, go one row at a time so that every later batch
    // can check its signatures ahead with a known key.
    size_t end = verifier.writer() ? std::min(rows.size(), at + kBatchRows) : at + 1;
    prepare_batch(rows, at, end, verifier.writer(), verifier.writer_id(), workers, prepared);
    for (size_t i = at; i < end; ++i) {
      Prepared& pre = prepared[i - at];
      // A key rotation earlier in the batch made the ahead check use the old key.
      if (pre.sig_checked && verifier.writer() && pre.sig_key != *verifier.writer())
        pre.sig_checked = false;
      if (auto error = verifier.check(rows[i], pre))
        return tl::unexpected(std::move(*error));
    }
    at = end;
  }
  return verifier.finish(rows.empty() ? 0 : rows.back().seq);
}

}  // namespace brenvik
