"""A phone for tests: Debian's dissononce as the Noise initiator, python3-cryptography for the
phone's Ed25519 key, and the channel's two framings written out here from their description.
Run with /usr/bin/python3, where those packages live."""

import hashlib
import json
import socket
import struct
import time
import urllib.parse

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XK import XKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"brenvik.remote.v1"
CHUNK = 60000
MAX_FRAME = 8388608
DECISION_TAG = b"brenvik.approval.decision.v1\0"


def parse_link(link):
    scheme, rest = link.split("://", 1)
    assert scheme == "brenvik", link
    path, query = rest.split("?", 1)
    assert path == "pair", link
    fields = dict(part.split("=", 1) for part in query.split("&"))
    return {
        "host": fields["host"],
        "port": int(fields["port"]),
        "key": bytes.fromhex(fields["key"]),
        "code": fields["code"],
    }


class Closed(Exception):
    pass


def _read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise Closed("the connection closed")
        out += chunk
    return out


class Phone:
    def __init__(self, host, port, server_key, source=None, prologue=PROLOGUE, timeout=30):
        self.dh = X25519DH()
        self.static = self.dh.generate_keypair()
        self.signing = Ed25519PrivateKey.generate()
        self.host, self.port, self.server_key = host, port, server_key
        self.source, self.prologue, self.timeout = source, prologue, timeout
        self.sock = None
        self.send_cs = self.recv_cs = None
        self.plain = b""
        self.next_id = 0
        self.notices = []

    # ---- keys ----

    def sign_pub_hex(self):
        raw = self.signing.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return raw.hex()

    def key_id(self):
        return hashlib.sha256(bytes.fromhex(self.sign_pub_hex())).digest()[:8].hex()

    def sign_decision(self, request_hash, decision, approver_key=None, alg="ed25519"):
        digest = hashlib.sha256(
            DECISION_TAG + request_hash.encode() + b"\0" + decision.encode()).digest()
        return {
            "request_hash": request_hash,
            "decision": decision,
            "approver_key": approver_key or self.key_id(),
            "alg": alg,
            "sig": self.signing.sign(digest).hex(),
        }

    # ---- the wire ----

    def open_socket(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        if self.source:
            sock.bind((self.source, 0))
        sock.connect((self.host, self.port))
        self.sock = sock
        return sock

    def send_transport(self, body):
        self.sock.sendall(struct.pack(">H", len(body)) + body)

    def read_transport(self):
        (length,) = struct.unpack(">H", _read_exact(self.sock, 2))
        return _read_exact(self.sock, length)

    def connect(self):
        self.open_socket()
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), self.dh)
        hs.initialize(XKHandshakePattern(), True, self.prologue, s=self.static,
                      rs=PublicKey(self.server_key))
        first = bytearray()
        hs.write_message(b"", first)
        self.send_transport(bytes(first))
        hs.read_message(self.read_transport(), bytearray())
        third = bytearray()
        self.send_cs, self.recv_cs = hs.write_message(b"", third)
        self.send_transport(bytes(third))
        return self

    def send_text(self, text):
        data = text.encode() if isinstance(text, str) else text
        plain = struct.pack(">I", len(data)) + data
        for at in range(0, len(plain), CHUNK):
            self.send_transport(self.send_cs.encrypt_with_ad(b"", plain[at:at + CHUNK]))

    def receive(self):
        while True:
            if len(self.plain) >= 4:
                (n,) = struct.unpack(">I", self.plain[:4])
                assert n <= MAX_FRAME
                if len(self.plain) >= 4 + n:
                    text = self.plain[4:4 + n]
                    self.plain = self.plain[4 + n:]
                    return json.loads(text)
            self.plain += self.recv_cs.decrypt_with_ad(b"", self.read_transport())

    def call(self, method, params=None, with_id=True):
        self.next_id += 1
        request = {"method": method}
        if with_id:
            request["id"] = self.next_id
        if params is not None:
            request["params"] = params
        self.send_text(json.dumps(request))
        while True:
            message = self.receive()
            if "event" in message:
                self.notices.append(message)
                continue
            return message

    def result(self, method, params=None):
        reply = self.call(method, params)
        if "error" in reply:
            raise AssertionError("%s failed: %s" % (method, reply["error"]))
        return reply["result"]

    def pair(self, code, name="phone"):
        return self.result("pair", {"code": code, "name": name, "sign_pub": self.sign_pub_hex()})

    def wait_notice(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        for notice in self.notices:
            if predicate(notice):
                self.notices.remove(notice)
                return notice
        while time.monotonic() < deadline:
            message = self.receive()
            if "event" in message and predicate(message):
                return message
            if "event" in message:
                self.notices.append(message)
        raise AssertionError("no such notice came")

    def closed_without_data(self, timeout=30):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None
