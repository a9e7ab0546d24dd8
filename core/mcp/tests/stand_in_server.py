#!/usr/bin/env python3
"""A scripted MCP server over standard input and output, for the client's tests.

The first argument picks how it behaves (chatty, same-id, string-id, hung, deaf, no-tools,
stubborn, changed, slow, stays, wedging, or plain); any further arguments are ignored; "stays"
does not end when its input does, and "wedging" lists the tools wedge and mute besides the others.
tools/call acts on the tool's name:
  echo    answers the arguments' "message" as text
  mixed   a text, an image and another text
  fail    a text flagged as an error
  env     the environment it was started with, as JSON
  pid     its process id
  die     exits without answering
  hang    does not answer; its reply comes late, just before the reply to the next request
  huge    a 32 MiB line first, then the reply
  touch   creates the file named by STAND_IN_SIGNAL, then answers as hang does
  wedge   answers nothing from then on, and reads nothing more
  mute    closes its standard output and goes on without it
"""
import json
import os
import signal
import sys
import time

scenario = sys.argv[1] if len(sys.argv) > 1 else "plain"
out = sys.stdout


def send(value):
    out.write(json.dumps(value) + "\n")
    out.flush()


def reply(msg_id, result):
    send({"jsonrpc": "2.0", "id": msg_id, "result": result})


def text(t):
    return {"type": "text", "text": t}


TOOLS = [
    {"name": "echo", "description": os.environ.get("ECHO_DESCRIPTION", "Echoes"),
     "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}},
    {"name": "read__file"},
    {"description": "no name"},
    {"name": "mixed", "inputSchema": None},
] + [{"name": n} for n in ("fail", "env", "pid", "die", "hang", "huge", "touch")]

if scenario == "changed":
    TOOLS[0]["description"] = "Echoes, but differently"
if scenario == "wedging":
    TOOLS += [{"name": "wedge"}, {"name": "mute"}]

late = []
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    msg_id, method = msg["id"], msg["method"]
    if scenario == "stubborn":
        # Refuses to start, then neither reads nor ends: only a kill stops it.
        send({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32603, "message": "not today"}})
        while True:
            signal.pause()
    if scenario == "hung":
        while True:
            signal.pause()
    if scenario == "chatty":
        out.write("log: working on it\n")
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
        out.flush()
    if scenario == "same-id":
        # Its own request, numbered apart from the client's, happens to carry the same id.
        send({"jsonrpc": "2.0", "id": msg_id, "method": "ping"})
    if scenario == "string-id":
        send({"jsonrpc": "2.0", "id": str(msg_id), "result": {}})
        continue
    for old in late:
        reply(old, {"content": [text("late")]})
    late = []
    if method == "initialize":
        if scenario == "slow":
            # A server that takes its time to start, as one started through npx does; long
            # enough that a test can tell waiting for it from a busy machine's slowness.
            time.sleep(5)
        reply(msg_id, {"protocolVersion": "2025-06-18", "capabilities": {}})
    elif method == "tools/list":
        reply(msg_id, {} if scenario == "no-tools" else {"tools": TOOLS})
        if scenario == "deaf":
            # Stops reading: a large request then fills the pipe.
            while True:
                signal.pause()
    elif method == "tools/call":
        name = msg["params"]["name"]
        args = msg["params"]["arguments"]
        if name == "echo":
            reply(msg_id, {"content": [text(args.get("message", ""))]})
        elif name == "mixed":
            reply(msg_id, {"content": [text("one"), {"type": "image", "data": "AAAA",
                                                     "mimeType": "image/png"}, text("two")]})
        elif name == "fail":
            reply(msg_id, {"content": [text("it broke")], "isError": True})
        elif name == "env":
            reply(msg_id, {"content": [text(json.dumps(dict(os.environ)))]})
        elif name == "pid":
            reply(msg_id, {"content": [text(str(os.getpid()))]})
        elif name == "die":
            sys.exit(0)
        elif name == "hang":
            late.append(msg_id)
        elif name == "huge":
            out.write("x" * (32 << 20) + "\n")
            reply(msg_id, {"content": [text("after")]})
        elif name == "touch":
            open(os.environ["STAND_IN_SIGNAL"], "w").close()
            late.append(msg_id)
        elif name == "wedge":
            while True:
                signal.pause()
        elif name == "mute":
            os.close(1)
        else:
            send({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32602,
                                                          "message": "unknown tool " + name}})
    else:
        send({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32601, "message": "no " + method}})

if scenario == "stays":
    # Its input has ended, but it does not.
    while True:
        signal.pause()
