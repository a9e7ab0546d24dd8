"""Phones against `brenvik-harness server`: a real phone (dissononce, python3-cryptography) reads
the pairing link, connects, pairs, calls every method and follows a run; and the channel under
strangers: wrong keys, junk, silence, a flood of connections and a process out of descriptors.

Usage: /usr/bin/python3 phone_test.py HARNESS TEST_NAME"""

import json
import os
import queue
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone as phonelib  # noqa: E402

HARNESS = sys.argv[1]


class Server:
    """One `brenvik-harness server` process and its JSON lines."""

    def __init__(self, data, script, config, ulimit=None):
        command = [HARNESS, "server", "--data", data, "--script", script, "--config", config]
        if ulimit:
            command = ["bash", "-c", 'ulimit -n %d && exec "$@"' % ulimit, "server"] + command
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line:
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def next_line(self, timeout=60):
        line = self.lines.get(timeout=timeout)
        if line is not None:
            self.seen.append(line)
        return line

    def cmd(self, name, args=None, timeout=120):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": name, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.next_line(deadline - time.monotonic())
            assert line is not None, "the server ended"
            if line.get("id") == self.next_id and ("result" in line or "error" in line):
                if "error" in line:
                    raise AssertionError("%s: %s" % (name, line["error"]))
                return line["result"]
        raise AssertionError("no answer to " + name)

    def wait_for(self, predicate, timeout=60):
        for line in self.seen:
            if predicate(line):
                return line
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.next_line(deadline - time.monotonic())
            assert line is not None, "the server ended"
            if predicate(line):
                return line
        raise AssertionError("no such line came")

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)


class Setup:
    def __init__(self, script=None, ulimit=None):
        self.dir = tempfile.mkdtemp(prefix="brenvik-phone-")
        self.data = os.path.join(self.dir, "data")
        self.workspace = os.path.realpath(os.path.join(self.dir, "ws"))
        os.makedirs(self.workspace)
        self.script = os.path.join(self.dir, "script.json")
        with open(self.script, "w") as f:
            json.dump(script or [{"text": "done"}], f)
        self.config = os.path.join(self.dir, "config.json")
        with open(self.config, "w") as f:
            json.dump({"provider": "mock", "model": "mock", "mode": "ask"}, f)
        self.server = Server(self.data, self.script, self.config, ulimit)
        self.port = self.server.cmd("listen", {"port": 0})["port"]

    def link(self):
        return phonelib.parse_link(self.server.cmd("pairing", {"host": "127.0.0.1"})["uri"])

    def phone(self, source=None, timeout=30):
        link = self.link()
        return phonelib.Phone("127.0.0.1", link["port"], link["key"], source=source,
                              timeout=timeout), link["code"]

    def paired_phone(self, name="phone", source=None):
        p, code = self.phone(source)
        p.connect()
        p.pair(code, name)
        return p

    def finish(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        assert {"listener": "closed"} not in self.server.seen, "the listener ended"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


# ---- the tests ----

def test_link_and_picture():
    s = Setup()
    try:
        answer = s.server.cmd("pairing", {"host": "10.1.2.3"})
        link = phonelib.parse_link(answer["uri"])
        assert link["host"] == "10.1.2.3" and link["port"] == s.port and len(link["key"]) == 32
        assert len(link["code"]) == 10
        svg = os.path.join(s.dir, "qr.svg")
        png = os.path.join(s.dir, "qr.png")
        with open(svg, "w") as f:
            f.write(answer["qr_svg"])
        subprocess.run(["rsvg-convert", "-o", png, svg], check=True, stderr=subprocess.DEVNULL)
        decoded = subprocess.run(["zbarimg", "--raw", "-q", png], capture_output=True, text=True)
        assert decoded.stdout == answer["uri"] + "\n", decoded.stdout
    finally:
        s.finish()


def test_every_method():
    script = [
        {"tools": [{"name": "write_file", "input": {"path": "a.txt", "content": "from the phone"}}]},
        {"text": "written"},
    ]
    s = Setup(script)
    try:
        other = s.paired_phone("other")
        p, code = s.phone()
        p.connect()
        paired = p.pair(code, "pixel")
        assert paired["key_id"] == p.key_id()
        head = p.result("head")
        assert head["seq"] >= paired["head_seq"] and len(head["hash"]) == 64

        session = p.result("session.new", {"workspace": s.workspace, "title": "from the phone"})
        assert session["title"] == "from the phone" and session["workspace"] == s.workspace
        assert p.result("sessions")[0]["id"] == session["id"]
        assert p.result("busy", {"session": session["id"]}) is False
        assert p.result("grants") == []
        assert p.result("send", {"session": session["id"], "text": "write it"}) == {"started": True}

        approval = p.wait_notice(lambda n: n["event"] == "approval")["approval"]
        pending = p.result("approvals")
        assert [a["request_hash"] for a in pending] == [approval["request_hash"]]
        hash_ = approval["request_hash"]
        theirs = other.sign_decision(hash_, "approve")
        assert p.call("decide", {"decision": theirs})["error"] == \
            "the decision is not signed by this device"
        ed448 = p.sign_decision(hash_, "approve", alg="ed448")
        assert p.call("decide", {"decision": ed448})["error"] == "the signature is not valid"
        assert p.result("decide", {"decision": p.sign_decision(hash_, "approve")}) == \
            {"recorded": True}
        run = p.wait_notice(lambda n: n["event"] == "run")
        assert run == {"event": "run", "session": session["id"], "outcome": "Done"}, run
        with open(os.path.join(s.workspace, "a.txt")) as f:
            assert f.read() == "from the phone"

        events = p.result("events", {"session": session["id"]})
        finished = [e for e in events if e["kind"] == "tool.finished"]
        assert finished and finished[0]["undoable"] is True
        undone = p.result("undo", {"call_id": finished[0]["call_id"]})
        assert "file removed" in undone["result"], undone
        assert not os.path.exists(os.path.join(s.workspace, "a.txt"))

        verified = p.result("verify")
        assert verified["ok"] is True and verified["approvals"] >= 1
        assert verified["events"] == verified["head_seq"] == p.result("head")["seq"]
        all_events = p.result("events", {"after": -1})
        assert [e["seq"] for e in all_events] == list(range(1, verified["events"] + 1))
        assert p.result("events", {"after": 2 ** 64 - 1}) == []
        assert p.result("events", {"after": 3.5}) == all_events
        # The other phone received the run's notices too.
        other.wait_notice(lambda n: n["event"] == "run")
    finally:
        s.finish()


def test_revoke_while_connected():
    s = Setup([{"text": "hello"}])
    try:
        asking = s.paired_phone("asking")
        listening = s.paired_phone("listening")
        session = asking.result("session.new", {"workspace": s.workspace})
        # A run's last notice: both connections are now idle, past their checks of the device.
        s.server.cmd("start_run", {"session": session["id"], "text": "hi"})
        for p in (asking, listening):
            p.wait_notice(lambda n: n["event"] == "run")
        for p in (asking, listening):
            assert s.server.cmd("revoke", {"key_id": p.key_id()}) is True
        # The next request is refused, then the connection closes.
        reply = asking.call("head")
        assert reply == {"error": "this device was revoked", "id": asking.next_id}, reply
        assert asking.closed_without_data(30)
        # A run's notices no longer reach a revoked phone: it is closed instead.
        s.server.cmd("start_run", {"session": session["id"], "text": "hi"})
        s.server.seen.clear()
        s.server.wait_for(lambda line: line.get("event") == "run")
        assert listening.closed_without_data(30)
    finally:
        s.finish()


def test_strangers_are_closed_without_a_word():
    s = Setup()
    try:
        link = s.link()
        wrong = bytes(32 * [9])
        cases = [
            ("another prologue", dict(server_key=link["key"], prologue=b"brenvik.remote.v0")),
            ("a wrong server key", dict(server_key=wrong, prologue=phonelib.PROLOGUE)),
        ]
        for name, how in cases:
            p = phonelib.Phone("127.0.0.1", s.port, how["server_key"], prologue=how["prologue"])
            try:
                p.connect()
                raise AssertionError(name + ": the handshake went through")
            except (phonelib.Closed, ConnectionResetError):
                pass
        junk = phonelib.Phone("127.0.0.1", s.port, link["key"])
        junk.open_socket()
        junk.sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 20)
        assert junk.closed_without_data(30), "junk"
        silent = phonelib.Phone("127.0.0.1", s.port, link["key"])
        silent.open_socket()
        started = time.monotonic()
        assert silent.closed_without_data(60), "silence"
        took = time.monotonic() - started
        assert 9 <= took <= 40, took
    finally:
        s.finish()


def test_pages_through_a_long_ledger():
    s = Setup()
    try:
        s.server.close()
        # session.started events with a large workspace, until the ledger passes 8 MiB.
        workspace = "/w" + "x" * 125000
        for _ in range(70):
            subprocess.run([HARNESS, "append-event", "--data", s.data, "session.started",
                            json.dumps({"mode": "ask", "model": "m", "provider": "mock",
                                        "title": "t", "workspace": workspace})],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.server = Server(s.data, s.script, s.config)
        s.port = s.server.cmd("listen", {"port": 0})["port"]
        p = s.paired_phone()
        last = p.result("head")["seq"]
        seen, after, pages = [], 0, 0
        while True:
            page = p.result("events", {"after": after})
            if not page:
                break
            pages += 1
            seen += [e["seq"] for e in page]
            after = seen[-1]
        assert seen == list(range(1, last + 1)), (len(seen), last)
        assert pages >= 2, pages
        assert p.result("head")["seq"] == last, "still connected"
    finally:
        s.finish()


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))


def test_flood():
    raise_open_files()
    s = Setup([{"text": "hello"}])
    try:
        p = s.paired_phone()
        session = p.result("session.new", {"workspace": s.workspace})
        time.sleep(1)
        fds, threads = s.server.fd_count(), s.server.thread_count()

        stop = threading.Event()
        flood = []

        def strangers():
            for i in range(1000):
                if stop.is_set():
                    break
                try:
                    sock = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                    if i % 2:
                        sock.sendall(os.urandom(64))
                    flood.append(sock)
                except OSError:
                    pass

        flooder = threading.Thread(target=strangers)
        flooder.start()
        second, code = s.phone(source="127.0.0.2")
        slow = []
        try:
            for i in range(40):
                started = time.monotonic()
                p.result("head")
                took = time.monotonic() - started
                if took > 1:
                    slow.append(took)
                if i == 10:
                    second.connect()
                    second.pair(code, "second")
                if i == 20:
                    p.result("send", {"session": session["id"], "text": "hi"})
                    p.wait_notice(lambda n: n["event"] == "run", timeout=60)
        finally:
            stop.set()
            flooder.join()
        assert not slow, slow
        assert second.result("head")["seq"] > 0
        second.close()
        for sock in flood:
            sock.close()
        wait_until(lambda: s.server.fd_count() == fds and s.server.thread_count() == threads, 60,
                   "descriptors %d and threads %d to come back" % (fds, threads))
    finally:
        s.finish()


def test_descriptors_run_short():
    raise_open_files()
    s = Setup(ulimit=64)
    try:
        held = []
        # Under `ulimit -n 64`: silent strangers from several addresses (leaving handshakes free),
        # unpaired phones (leaving room to pair), then paired ones, until the server takes no
        # more; the listener lives on and serves a phone once they are gone.
        for a in range(2, 9):
            for _ in range(4):
                sock = socket.socket()
                sock.bind(("127.0.0.%d" % a, 0))
                sock.connect(("127.0.0.1", s.port))
                held.append(sock)
        for a in range(20, 32):  # twelve: room is left for phones on their way to pairing
            link = s.link()
            stranger = phonelib.Phone("127.0.0.1", s.port, link["key"], source="127.0.0.%d" % a,
                                      timeout=3)
            try:
                stranger.connect()
                held.append(stranger.sock)
            except (OSError, phonelib.Closed):
                break
        peak = 0
        for a in range(40, 100):
            try:
                p, code = s.phone(source="127.0.0.%d" % a, timeout=3)
                p.connect()
                p.pair(code, "phone %d" % a)
                held.append(p.sock)
            except (OSError, phonelib.Closed, AssertionError):
                break
            peak = max(peak, s.server.fd_count())
        peak = max(peak, s.server.fd_count())
        # Phone connections stop where 16 descriptors are left to the rest of the program.
        assert 64 - 16 - 2 <= peak <= 64 - 16 + 1, "descriptors at the peak: %d" % peak
        for sock in held:
            sock.close()
        time.sleep(12)  # the silent handshakes time out
        p = s.paired_phone("after")
        assert p.result("head")["seq"] > 0
    finally:
        s.finish()


if __name__ == "__main__":
    name = sys.argv[2]
    globals()["test_" + name]()
    print("ok", name)
