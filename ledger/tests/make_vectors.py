#!/usr/bin/python3
"""Computes ledger test vectors independently of the C++ code, with hashlib and cryptography.

Run with Debian's /usr/bin/python3 (python3-cryptography); writes vectors.json beside this file.
"""
import hashlib
import json
import math
import os
from decimal import Decimal

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

LEDGER_TAG = b"brenvik.ledger.v1\x00"
REQUEST_TAG = b"brenvik.approval.request.v1\x00"
DECISION_TAG = b"brenvik.approval.decision.v1\x00"

SEEDS = [
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
    "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
    "0101010101010101010101010101010101010101010101010101010101010101",
]


def key(seed_hex):
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def public_hex(seed_hex):
    return key(seed_hex).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def key_id(seed_hex):
    return hashlib.sha256(bytes.fromhex(public_hex(seed_hex))).hexdigest()[:16]


def esc(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif o < 0x20:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def fmt_float(x):
    if not math.isfinite(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    d = Decimal(repr(abs(x)))  # repr is the shortest round-trip form
    t = d.as_tuple()
    digits = "".join(map(str, t.digits)).lstrip("0") or "0"
    exp = t.exponent + (len(t.digits) - len("".join(map(str, t.digits)).lstrip("0") or "0"))
    if digits == "0":
        return sign + "0.0"
    stripped = digits.rstrip("0")
    exp += len(digits) - len(stripped)
    digits = stripped
    n = len(digits)
    kk = n + exp
    if 0 <= exp and kk <= 16:
        return sign + digits + "0" * exp + ".0"
    if 0 < kk <= 16:
        return sign + digits[:kk] + "." + digits[kk:]
    if -5 < kk <= 0:
        return sign + "0." + "0" * (-kk) + digits
    mant = digits[0] + ("." + digits[1:] if n > 1 else "")
    return sign + mant + "e" + str(kk - 1)


def canon(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return fmt_float(v)
    if isinstance(v, str):
        return esc(v)
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(esc(k) + ":" + canon(x) for k, x in items) + "}"
    raise TypeError(v)


def body_bytes(b):
    parts = [
        '"v":%d' % b["v"], '"seq":%d' % b["seq"], '"ts":%d' % b["ts"],
        '"session":' + ("null" if b["session"] is None else esc(b["session"])),
        '"kind":' + esc(b["kind"]),
        '"actor":{"t":' + esc(b["actor_t"]) + ',"key":' + esc(b["actor_key"]) + "}",
        '"prev":' + esc(b["prev"]),
        '"data":' + canon(b["data"]),
    ]
    return ("{" + ",".join(parts) + "}").encode("utf-8")


def event_cases():
    zero = "0" * 64
    k0 = key_id(SEEDS[0])
    cases = [
        dict(seed=SEEDS[0], v=1, seq=1, ts=1700000000000, session=None, kind="ledger.genesis",
             actor_t="system", actor_key=k0, prev=zero, data={"writer": k0, "created": 1}),
        dict(seed=SEEDS[0], v=1, seq=2, ts=-5, session="s_00112233aabbccdd", kind="mode.changed",
             actor_t="human", actor_key=k0, prev="ab" * 32, data={"mode": "ask", "alg": "x"}),
        dict(seed=SEEDS[1], v=1, seq=18446744073709551615, ts=-9223372036854775808,
             session="s\u00e9\"\\/\x01\x1f\x7f", kind="tool.proposed", actor_t="agent",
             actor_key=key_id(SEEDS[1]), prev=zero,
             data={"z": {"b": [1, -2, 0.1, 1.0, 1e21, 1.5e-7, 123456789.125, 1e16, 1e15, 0.00001],
                         "a": None},
                   "A": True, "\u00e9": False, "b\n": "tab\there\u2028 \U0001F600",
                   "big": 18446744073709551615, "neg": -9223372036854775808}),
        dict(seed=SEEDS[2], v=4294967295, seq=0, ts=0, session="", kind="", actor_t="",
             actor_key="", prev="", data=[]),
        dict(seed=SEEDS[3], v=1, seq=42, ts=1712345678901, session="s_1", kind="msg.user",
             actor_t="human", actor_key=key_id(SEEDS[3]), prev="f" * 64,
             data={"content": hashlib.sha256(b"hello").hexdigest(), "nested": {"y": {"b": 2, "a": 1}}}),
    ]
    out = []
    for c in cases:
        body = body_bytes(c)
        h = hashlib.sha256(LEDGER_TAG + body).digest()
        sig = key(c["seed"]).sign(h)
        out.append(dict(seed=c["seed"], v=c["v"], seq=c["seq"], ts=c["ts"], session=c["session"],
                        kind=c["kind"], actor_t=c["actor_t"], actor_key=c["actor_key"],
                        prev=c["prev"], data_json=json.dumps(c["data"]),
                        body=body.decode("utf-8"), hash=h.hex(), sig=sig.hex()))
    return out


def request_text(r):
    fields = [
        ("call_id", esc(r["call_id"])), ("session", esc(r["session"])), ("tool", esc(r["tool"])),
        ("args_hash", esc(r["args_hash"])), ("risk", esc(r["risk"])), ("nonce", esc(r["nonce"])),
        ("expires_at", str(r["expires_at"])), ("head_seq", str(r["head_seq"])),
        ("head_hash", esc(r["head_hash"])),
    ]
    return "{" + ",".join('"%s":%s' % f for f in fields) + "}"


def approval_cases():
    reqs = [
        dict(call_id="toolu_01", session="s_00112233aabbccdd", tool="write_file",
             args_hash=hashlib.sha256(b"{}").hexdigest(), risk="write_reversible",
             nonce="n_0011223344556677", expires_at=1700000900000, head_seq=7, head_hash="cd" * 32),
        dict(call_id="c", session="s", tool="to\"ol\t\x01\u00e9/\x7f", args_hash="", risk="exec",
             nonce="n_ffffffffffffffff", expires_at=-1, head_seq=0, head_hash=""),
        dict(call_id="call_9", session="s_2", tool="run", args_hash="a" * 64, risk="network",
             nonce="n_0000000000000001", expires_at=9223372036854775807,
             head_seq=18446744073709551615, head_hash="e" * 64),
    ]
    out = []
    for i, r in enumerate(reqs):
        text = request_text(r)
        rh = hashlib.sha256(REQUEST_TAG + text.encode("utf-8")).hexdigest()
        seed = SEEDS[i % len(SEEDS)]
        decisions = []
        for word, hash_text in (("approve", rh), ("deny", rh), ("approve", rh.upper())):
            digest = hashlib.sha256(DECISION_TAG + hash_text.encode() + b"\x00" + word.encode()).digest()
            decisions.append(dict(request_hash=hash_text, decision=word, digest=digest.hex(),
                                  approver_key=key_id(seed), sig=key(seed).sign(digest).hex()))
        out.append(dict(request=r, text=text, request_hash=rh, seed=seed,
                        public=public_hex(seed), decisions=decisions))
    return out


def main():
    vectors = dict(
        keys=[dict(seed=s, public=public_hex(s), key_id=key_id(s)) for s in SEEDS],
        events=event_cases(),
        approvals=approval_cases(),
    )
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(vectors, f, indent=1, ensure_ascii=True)
        f.write("\n")


if __name__ == "__main__":
    main()
