#include "ledger/verify.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>

#include "base/hex.h"
#include "base/json_members.h"
#include "base/mutex.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "ledger/keys.h"

namespace brenvik {
namespace {

// Rows a worker prepares at a time.
constexpr size_t kSliceRows = 32;
// How far (in slices) the workers may run ahead of the one-pass checks: bounds the memory of
// parsed bodies waiting to be checked.
constexpr size_t kWindowSlices = 64;

// What a worker finds out about one row without knowing what came before it.
struct Prepared {
  bool hash_ok = false;
  std::optional<Result<EventBody>> body;  // read only when the hash matched
  // The writer signature, checked ahead with the key the worker held as the writer's.
  bool sig_checked = false;
  bool sig_ok = false;
  PublicKey sig_key{};
};

struct Approver {
  PublicKey key;
  std::string name;
};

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
      if (body.kind != kind::kLedgerGenesis)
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
    if (kind == kind::kKeyRotated) {
      auto key = key_member(body.data, "pubkey");
      if (!key)
        return fail("key rotation names no new key");
      m_approvers.erase(m_writer_id);
      set_writer(*key);
    } else if (kind == kind::kDevicePaired) {
      auto key = key_member(body.data, "sign_pub");
      if (!key)
        return fail("paired device has no key");
      const std::string* name = string_member(body.data, "name");
      m_approvers[derive_key_id(*key)] = Approver{*key, name ? *name : "device"};
    } else if (kind == kind::kDeviceRevoked) {
      if (const std::string* key_id = string_member(body.data, "key_id"))
        m_approvers.erase(*key_id);
    } else if (kind == kind::kApprovalRequested) {
      auto request = ApprovalRequest::from_value(body.data);
      if (!request)
        return fail("malformed approval request");
      if (request->head_seq >= m_hashes.size() ||
          to_hex(m_hashes[request->head_seq]) != request->head_hash)
        return fail("approval request names a head not in this chain");
      std::string hash = hash_approval_request(*request);
      m_open.insert_or_assign(std::move(hash), std::move(*request));
    } else if (kind == kind::kApprovalDecided) {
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

// The writer key the jobs check signatures with: the genesis key read ahead, then each key a
// rotation names once the one-pass checks reach it. A row checked ahead with a key that turns out
// not to be the writer's is checked again in order.
class SharedKey {
 public:
  void set(const PublicKey& key) EXCLUDES(m_mutex) {
    std::string key_id = derive_key_id(key);
    MutexLock lock(m_mutex);
    m_key = key;
    m_key_id = std::move(key_id);
  }
  std::pair<std::optional<PublicKey>, std::string> get() const EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    return {m_key, m_key_id};
  }

 private:
  mutable Mutex m_mutex;
  std::optional<PublicKey> m_key GUARDED_BY(m_mutex);
  std::string m_key_id GUARDED_BY(m_mutex);
};

// Slices of rows are prepared by jobs on the queue, at most kWindowSlices ahead of the one-pass
// checks, which wait for each slice in turn. A slice the queue refuses is prepared by the checks
// themselves when they reach it. Nothing is shared but the slices' states and the key.
class Pipeline {
 public:
  Pipeline(const std::vector<LedgerRow>& rows, WorkQueue& queue)
      : m_rows(rows),
        m_prepared(rows.size()),
        m_slices((rows.size() + kSliceRows - 1) / kSliceRows),
        m_state(m_slices, SliceState::Waiting),
        m_queue(queue) {
    // Read the genesis key ahead so that the very first slices are checked ahead too.
    auto genesis = rows.empty() ? Result<EventBody>(fail("no rows"))
                                : read_event_body(std::string_view(rows[0].body));
    if (genesis)
      if (auto key = key_member(genesis->data, "pubkey"))
        m_key.set(*key);
    for (size_t slice = 0; slice < std::min(m_slices, kWindowSlices); ++slice)
      post(slice);
  }

  // Jobs not yet started skip their slice; the rows must outlive those that have.
  ~Pipeline() EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    m_abandoned = true;
    m_changed.wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_running == 0; });
  }

  // The prepared row, once its slice is done. The wait needs no time-out: a posted job never
  // waits itself, so it ends.
  Prepared& wait_for(size_t row) EXCLUDES(m_mutex) {
    size_t slice = row / kSliceRows;
    if (slice != m_waited) {
      m_waited = slice;
      // The slice before has been checked: the window moves on by one.
      if (slice > 0 && slice - 1 + kWindowSlices < m_slices)
        post(slice - 1 + kWindowSlices);
      bool refused;
      {
        MutexLock lock(m_mutex);
        m_changed.wait(m_mutex,
                       [&]() REQUIRES(m_mutex) { return m_state[slice] != SliceState::Posted; });
        refused = m_state[slice] == SliceState::Waiting;
      }
      if (refused)
        prepare(slice);
    }
    return m_prepared[row];
  }

  // Done with a row: its parsed body is no longer needed.
  void release(size_t row) { m_prepared[row] = Prepared{}; }

  void writer_changed(const PublicKey& key) { m_key.set(key); }

 private:
  enum class SliceState { Waiting, Posted, Done };

  void post(size_t slice) EXCLUDES(m_mutex) {
    {
      MutexLock lock(m_mutex);
      m_state[slice] = SliceState::Posted;
      ++m_running;
    }
    bool accepted = m_queue.post([this, slice] {
      bool abandoned;
      {
        MutexLock lock(m_mutex);
        abandoned = m_abandoned;
      }
      if (!abandoned)
        prepare(slice);
      finish(slice, SliceState::Done);
    });
    if (!accepted)
      finish(slice, SliceState::Waiting);
  }

  void finish(size_t slice, SliceState state) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    m_state[slice] = state;
    --m_running;
    m_changed.notify_all();
  }

  void prepare(size_t slice) {
    auto [key, key_id] = m_key.get();
    size_t from = slice * kSliceRows;
    size_t to = std::min(m_rows.size(), from + kSliceRows);
    for (size_t i = from; i < to; ++i)
      prepare_row(m_rows[i], key, key_id, m_prepared[i]);
  }

  const std::vector<LedgerRow>& m_rows;
  std::vector<Prepared>
      m_prepared;  // a slice's rows belong to whoever prepares it, then to the checks
  const size_t m_slices;
  size_t m_waited = SIZE_MAX;  // the checks' own
  Mutex m_mutex;
  std::vector<SliceState> m_state GUARDED_BY(m_mutex);
  size_t m_running GUARDED_BY(m_mutex) = 0;  // posted jobs not yet finished
  bool m_abandoned GUARDED_BY(m_mutex) = false;
  std::condition_variable_any m_changed;
  SharedKey m_key;
  WorkQueue& m_queue;
};

}  // namespace

ChainResult verify_chain(std::vector<LedgerRow> rows, WorkQueue* queue) {
  Verifier verifier;
  if (!queue) {
    // The plain one pass.
    for (const LedgerRow& row : rows) {
      Prepared pre;
      prepare_row(row, verifier.writer(), verifier.writer_id(), pre);
      if (auto error = verifier.check(row, pre))
        return tl::unexpected(std::move(*error));
    }
    return verifier.finish(rows.empty() ? 0 : rows.back().seq);
  }

  Pipeline pipeline(rows, *queue);
  for (size_t i = 0; i < rows.size(); ++i) {
    Prepared& pre = pipeline.wait_for(i);
    // Checked ahead with a key that is not the writer's at this row: check again in order.
    if (pre.sig_checked && (!verifier.writer() || pre.sig_key != *verifier.writer()))
      pre.sig_checked = false;
    std::optional<PublicKey> before = verifier.writer();
    if (auto error = verifier.check(rows[i], pre))
      return tl::unexpected(std::move(*error));
    if (verifier.writer() != before)
      pipeline.writer_changed(*verifier.writer());
    pipeline.release(i);
  }
  return verifier.finish(rows.empty() ? 0 : rows.back().seq);
}

}  // namespace brenvik
