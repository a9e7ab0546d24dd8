/*
 * Serves a phone's JSON requests: parse_remote_request splits the text into id, method and params,
 * and handle_remote_request applies the device gate before it looks the method up in a name table
 * and runs that handler. Each handler gets a Call that bundles the server, the connection's device
 * slot, the peer key, the params and the result budget. It reads the store or asks the server, and
 * returns either a JSON result or an error. Only `pair` writes the device slot.
 */
#include "daemon/remote_methods.h"

#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "base/id.h"
#include "base/json_members.h"
#include "base/json_reader.h"
#include "base/real_path.h"
#include "base/shown_value.h"
#include "base/utf8.h"
#include "core/agent/agent.h"
#include "core/tools/undo.h"
#include "daemon/notices.h"
#include "daemon/pairing.h"
#include "daemon/session_server.h"
#include "ledger/approval.h"
#include "store/approvals.h"
#include "store/grants.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik::daemon {

namespace {

// The handler's view of one request.
struct Call {
  SessionServer& server;
  // A reference to the caller's optional, so the device that `pair` sets outlives this one
  // request.
  std::optional<Device>& device;
  const std::string& peer_key;
  const JsonValue& params;
  // Bytes the result's JSON text may take; only `events` reads it.
  size_t budget;
  Store& store() { return server.store(); }
};

Result<JsonValue> method_pair(Call& c) {
  std::string code = TRY(get_required_field(c.params, "code"));
  if (!TRY(check_pairing_code(c.store(), code)))
    return fail("pairing code is wrong or expired", ErrorKind::InvalidInput);
  // From here on the code is used up, whatever follows.
  std::string name = TRY(get_required_field(c.params, "name"));
  // Read after the code check, so a request that lacks `name` or `sign_pub` still uses the code
  // up.
  std::string sign_pub = TRY(get_required_field(c.params, "sign_pub"));
  Device paired = TRY(pair_device(c.store(), name, sign_pub, c.peer_key));
  LedgerHead head = TRY(ledger_head(c.store()));
  // Set last: any failure above leaves the connection without a device.
  c.device = paired;
  return JsonValue{{"head_hash", head.hash},
                   {"head_seq", head.seq},
                   {"host_key", c.store().key_id()},
                   {"key_id", paired.key_id}};
}

Result<JsonValue> method_head(Call& c) {
  LedgerHead head = TRY(ledger_head(c.store()));
  return JsonValue{{"hash", head.hash}, {"seq", head.seq}};
}

Result<JsonValue> method_busy(Call& c) {
  std::string session = TRY(get_required_field(c.params, "session"));
  return JsonValue(c.server.is_session_running(session));
}

Result<JsonValue> method_send(Call& c) {
  std::string session = TRY(get_required_field(c.params, "session"));
  std::string text = TRY(get_required_field(c.params, "text"));
  // A session already running here or elsewhere fails with the server's busy error, and nothing
  // starts.
  TRY(c.server.start_run(session, std::move(text)));
  return JsonValue{{"started", true}};
}

Result<JsonValue> method_undo(Call& c) {
  std::string call_id = TRY(get_required_field(c.params, "call_id"));
  // A phone never forces an undo over later changes of the file.
  std::string text = TRY(c.server.undo(call_id, false));
  return JsonValue{{"result", std::move(text)}};
}

// The longest run of events from the first after `after` whose array fits the reply; the phone
// asks again from the last seq it got, and an empty array is the end.
Result<JsonValue> method_events(Call& c) {
  // A missing, negative or non-integer `after` stays 0 and reads from the first event.
  uint64_t after = 0;
  if (c.params.is_object()) {
    auto it = c.params.find("after");
    if (it != c.params.end() && it->is_number_unsigned()) {
      after = it->get<uint64_t>();
      // Nothing can lie past the largest seq the store keeps.
      if (after > uint64_t(std::numeric_limits<int64_t>::max()))
        return JsonValue::array();
    }
  }
  std::optional<std::string> session;
  if (c.params.is_object()) {
    auto it = c.params.find("session");
    if (it != c.params.end() && it->is_string())
      session = it->get<std::string>();
  }
  auto events = TRY(events_since(c.store(), session, after));
  JsonValue result = JsonValue::array();
  // With a budget of 100 and notices of 40 bytes each: the first brings `used` to 42, the second
  // to 83 (40 plus a comma), and the third would reach 124, so two are sent.
  size_t used = 2;  // the brackets
  for (const StoredEvent& event : events) {
    JsonValue notice = make_ledger_notice(c.store(), event);
    size_t size = to_json_text(notice).size() + (result.empty() ? 0 : 1);
    if (used + size > c.budget) {
      // An event that cannot fit even alone is an error rather than an empty array, which the
      // phone would read as the end.
      if (result.empty())
        return fail("the ledger event " + std::to_string(event.seq) + " is too large to send",
                    ErrorKind::InvalidInput);
      break;
    }
    used += size;
    result.push_back(std::move(notice));
  }
  return result;
}

Result<JsonValue> method_decide(Call& c) {
  // A missing `decision` reaches from_value as null, and from_value gives the error.
  JsonValue value = nullptr;
  if (c.params.is_object()) {
    auto it = c.params.find("decision");
    if (it != c.params.end())
      value = *it;
  }
  SignedDecision decision = TRY(SignedDecision::from_value(value));
  // The gate has already made sure a device is set. The signer must be this device, its key must
  // be known, and the signature must verify before the server acts.
  if (decision.approver_key != c.device->key_id)
    return fail("the decision is not signed by this device", ErrorKind::InvalidInput);
  auto key = TRY(approver_public_key(c.store(), decision.approver_key));
  if (!key)
    return fail("unknown approver", ErrorKind::InvalidInput);
  if (!verify_decision(decision, *key))
    return fail("the signature is not valid", ErrorKind::InvalidInput);
  return TRY(c.server.decide(decision)).to_value();
}

Result<JsonValue> method_grants(Call& c) {
  auto grants = TRY(list_grants(c.store()));
  JsonValue out = JsonValue::array();
  for (const Grant& grant : grants)
    out.push_back(TRY(grant_to_value(grant)));
  return out;
}

Result<JsonValue> method_approvals(Call& c) {
  auto approvals = TRY(approvals_to_decide(c.store(), now_ms()));
  JsonValue out = JsonValue::array();
  for (const Approval& approval : approvals)
    out.push_back(approval.to_value());
  return out;
}

Result<JsonValue> method_sessions(Call& c) {
  auto sessions = TRY(list_sessions(c.store()));
  JsonValue out = JsonValue::array();
  for (const Session& session : sessions)
    out.push_back(session.to_value());
  return out;
}

Result<JsonValue> method_verify(Call& c) {
  // A broken chain is still a successful reply, with `ok` false and where the chain broke.
  ChainResult checked = verify_ledger(c.store());
  if (!checked)
    return JsonValue{
        {"ok", false}, {"reason", checked.error().reason}, {"seq", checked.error().seq}};
  return JsonValue{{"approvals", checked->approvals.size()},
                   {"events", checked->events},
                   {"head_hash", checked->head},
                   {"head_seq", checked->head_seq},
                   {"ok", true}};
}

Result<JsonValue> method_session_new(Call& c) {
  std::string workspace = TRY(get_required_field(c.params, "workspace"));
  // Any path that does not resolve gets the same NotFound error from check_remote_workspace.
  std::optional<std::string> resolved = real_path(workspace);
  if (!resolved)
    return tl::unexpected(check_remote_workspace());
  std::string canonical = to_valid_utf8(*resolved);
  std::string title = "Remote session";
  if (c.params.is_object()) {
    auto it = c.params.find("title");
    if (it != c.params.end() && it->is_string())
      title = it->get<std::string>();
  }
  // The session takes its mode, provider and model from the host's defaults, not from the phone.
  SessionDefaults defaults = TRY(c.server.host().session_defaults());
  // Refused as the local session.new refuses it, rather than failing the session's first run.
  TRY(agent::new_session_mode(defaults.mode));
  Session session = TRY(
      start_session(c.store(), title, canonical, defaults.mode, defaults.provider, defaults.model));
  return session.to_value();
}

struct Method {
  std::string_view name;
  Result<JsonValue> (*run)(Call&);
};

// One row per method; `pair` is handled by the gate before this table.
constexpr Method kMethods[] = {
    {"head", method_head},
    {"busy", method_busy},
    {"send", method_send},
    {"undo", method_undo},
    {"events", method_events},
    {"decide", method_decide},
    {"grants", method_grants},
    {"verify", method_verify},
    {"approvals", method_approvals},
    {"sessions", method_sessions},
    {"session.new", method_session_new},
};

}  // namespace

// Text that is not JSON gives nothing. Otherwise `id` and `params` are taken whatever their type,
// and `method` only when it is a string.
std::optional<RemoteRequest> parse_remote_request(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed)
    return std::nullopt;
  RemoteRequest request{nullptr, {}, nullptr};
  if (parsed->is_object()) {
    if (auto it = parsed->find("id"); it != parsed->end())
      request.id = *it;
    if (auto it = parsed->find("method"); it != parsed->end() && it->is_string())
      request.method = it->get<std::string>();
    if (auto it = parsed->find("params"); it != parsed->end())
      request.params = *it;
  }
  return request;
}

Error check_remote_workspace() {
  return Error("workspace does not exist on the host", ErrorKind::NotFound);
}

Result<bool> find_connection_device(Store& store, const std::optional<Device>& device,
                                    const std::string& peer_key) {
  // A connection with no device returns false without touching the store.
  if (!device)
    return false;
  auto found = TRY(find_device_by_noise_key(store, peer_key));
  // True means the device is gone: no device is found any more by this Noise key.
  return !found.has_value();
}

Result<JsonValue> handle_remote_request(SessionServer& server, std::optional<Device>& device,
                                        const std::string& peer_key, std::string_view method,
                                        const JsonValue& params, size_t result_budget) {
  Call call{server, device, peer_key, params, result_budget};
  // Handled before the device gate, so an unpaired connection can reach it. A paired one is
  // refused, so one connection never pairs twice.
  if (method == "pair") {
    if (device)
      return fail("this device is already paired", ErrorKind::InvalidInput);
    return method_pair(call);
  }
  if (!device)
    return fail("this device is not paired", ErrorKind::InvalidInput);
  // Looked up again on every request, so a device revoked after the connection opened is refused
  // at its next request.
  auto current = TRY(find_device_by_noise_key(server.store(), peer_key));
  if (!current)
    return fail("this device was revoked", ErrorKind::InvalidInput);
  // An unknown name reaches this scan only after the gate, so unpaired connections learn nothing
  // about which names exist.
  for (const Method& row : kMethods)
    if (row.name == method)
      return row.run(call);
  return fail("unknown method `" + shown_value(method) + "`", ErrorKind::NotFound);
}

}  // namespace brenvik::daemon
