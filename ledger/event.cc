/*
 * Turns an event body into compact canonical JSON, hashes it behind the ledger tag, signs the
 * hash, and reads bodies back. seal_event is the write path: write_event_body, then event_hash
 * over those exact bytes, then a signature over the 32 hash bytes. The returned body string is
 * what was hashed. Reading takes either an object or a positional array of the eight fields.
 */
#include "ledger/event.h"

#include "base/json_reader.h"

namespace brenvik {
namespace {

// Takes a two-item array [t, key] or an object, and both members are required in either form.
Result<Actor> read_actor(const JsonNode& node) {
  Actor actor;
  if (node.kind == JsonNode::Kind::Array) {
    TRY(expect_length(node, 2, "struct Actor"));
    actor.t = TRY(node.items[0].as_string());
    actor.key = TRY(node.items[1].as_string());
    return actor;
  }
  auto fields = TRY(RecordFields::read(node, {"t", "key"}, "struct Actor"));
  actor.t = TRY(TRY(fields.require("t"))->as_string());
  actor.key = TRY(TRY(fields.require("key"))->as_string());
  return actor;
}

// A null pointer means the member was absent. An absent member and a JSON null both give an empty
// optional, and anything else must be a string.
Result<std::optional<std::string>> read_session(const JsonNode* node) {
  if (!node || node->kind == JsonNode::Kind::Null)
    return std::optional<std::string>();
  return std::optional<std::string>(TRY(node->as_string()));
}

}  // namespace

// The key order set here is part of every event hash, so reordering or renaming a key breaks
// verification of stored events.
std::string write_event_body(const EventBody& body) {
  std::string out;
  out.reserve(256);
  JsonWriter w(out);
  w.begin_object();
  w.key("v").unsigned_integer(body.v);
  w.key("seq").unsigned_integer(body.seq);
  w.key("ts").integer(body.ts);
  // An empty session is passed to optional_string as nullptr.
  w.key("session").optional_string(body.session ? &*body.session : nullptr);
  w.key("kind").string(body.kind);
  // This opens the nested actor object. The end_object call on the next line closes it before prev
  // is written.
  w.key("actor").begin_object().key("t").string(body.actor.t).key("key").string(body.actor.key);
  w.end_object();
  w.key("prev").string(body.prev);
  w.key("data").value(body.data);
  w.end_object();
  return out;
}

Digest event_hash(std::string_view body_bytes) {
  return hash_parts({kLedgerTag, body_bytes});
}

SealedEvent seal_event(const EventBody& body, const SigningKey& key) {
  SealedEvent sealed;
  sealed.body = write_event_body(body);
  sealed.hash = event_hash(sealed.body);
  // The signature covers the 32 hash bytes, not the body text.
  sealed.sig = key.sign(as_bytes_view(sealed.hash));
  sealed.key_id = key.key_id();
  sealed.seq = body.seq;
  return sealed;
}

Result<EventBody> read_event_body(std::string_view text) {
  JsonNode root = TRY(parse_json_node(text));
  EventBody body;
  if (root.kind == JsonNode::Kind::Array) {
    TRY(expect_length(root, 8, "struct EventBody"));
    const auto& f = root.items;
    body.v = TRY(f[0].as_u32());
    body.seq = TRY(f[1].as_u64());
    body.ts = TRY(f[2].as_i64());
    body.session = TRY(read_session(&f[3]));
    body.kind = TRY(f[4].as_string());
    body.actor = TRY(read_actor(f[5]));
    body.prev = TRY(f[6].as_string());
    // data is taken as is: any JSON value is accepted.
    body.data = f[7].to_value();
    return body;
  }
  auto fields = TRY(RecordFields::read(
      root, {"v", "seq", "ts", "session", "kind", "actor", "prev", "data"}, "struct EventBody"));
  body.v = TRY(TRY(fields.require("v"))->as_u32());
  body.seq = TRY(TRY(fields.require("seq"))->as_u64());
  body.ts = TRY(TRY(fields.require("ts"))->as_i64());
  // find, not require, so an absent session is allowed. Every other member is required.
  body.session = TRY(read_session(fields.find("session")));
  body.kind = TRY(TRY(fields.require("kind"))->as_string());
  body.actor = TRY(read_actor(*TRY(fields.require("actor"))));
  body.prev = TRY(TRY(fields.require("prev"))->as_string());
  body.data = TRY(fields.require("data"))->to_value();
  return body;
}

// The same bytes are viewed as characters, without a copy, and read as text.
Result<EventBody> read_event_body(std::span<const uint8_t> bytes) {
  return read_event_body(as_bytes_view(bytes));
}

}  // namespace brenvik
