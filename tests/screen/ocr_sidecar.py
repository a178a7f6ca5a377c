#!/usr/bin/env python3
"""Test stand-in for the outside OCR sidecar: JSON lines on stdin, one reply line per request.

What it does is chosen per request by its "cmd", so one running sidecar can be driven through
every case; a file "ocr_sidecar_mode" beside this script can set a behaviour from the start
("ignore_shutdown", "status_on_start", "exit_on_start", "silent": read every request, log
its id to stderr and never answer).

  ocr           reply {"id", "text"}: the image bytes decoded; when they are a JSON object,
                its members are the reply instead (so a test can send "error", "time_ms", null...)
  echo          reply {"id", "raw": the request line exactly as it arrived}
  status        a status line {"status": "loading_engine", "engine": ...} without id, then reply
  junk          an empty line, plain text, JSON with trailing characters, invalid UTF-8, a line
                with CR LF, then the reply as a last line without LF when "no_lf" is set
  late          reply after "delay" seconds, from another thread (others are answered meanwhile);
                logs "took late {id}" to stderr once it has taken the request (as hold and hang do)
  long_reply    the status {"status": "long reply ready"} once it is built, then the reply
                {"id", "text"} whose line is "size" bytes and more
  hold          keep this reply until the next request has been answered (out of order)
  exit          exit at once with "code" (default 3), answering nothing
  hang          stop reading and answering
  flood         write "size" random bytes without a line break, then LF, then the reply
  ignore_shutdown   from now on ignore the shutdown line and SIGTERM
  pid           reply {"id", "pid"}
  shutdown      exit 0 (unless shutdown is ignored)
"""
import base64
import json
import os
import signal
import sys
import threading
import time

out_lock = threading.Lock()
out = sys.stdout.buffer
held = []
ignore_shutdown = False


def write_raw(data):
    with out_lock:
        out.write(data)
        out.flush()


def reply(obj):
    write_raw(json.dumps(obj, ensure_ascii=False).encode("utf-8") + b"\n")


def set_ignore_shutdown():
    global ignore_shutdown
    ignore_shutdown = True
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


mode_file = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ocr_sidecar_mode")
mode = open(mode_file).read().strip() if os.path.exists(mode_file) else ""
sys.stderr.write("fixture sidecar %d started, mode %r\n" % (os.getpid(), mode))
sys.stderr.flush()
if mode == "exit_on_start":
    sys.exit(4)
if mode == "ignore_shutdown":
    set_ignore_shutdown()
if mode == "status_on_start":
    reply({"status": "loading_engine", "engine": "fixture"})

for raw in sys.stdin.buffer:
    line = raw.decode("utf-8").rstrip("\n")
    try:
        req = json.loads(line)
    except ValueError:
        continue
    cmd = req.get("cmd")
    rid = req.get("id")
    if cmd in ("late", "hold", "hang") and mode != "silent":
        sys.stderr.write("took %s %s\n" % (cmd, rid))
        sys.stderr.flush()
    if mode == "silent" and cmd != "shutdown":
        sys.stderr.write("request %s %s\n" % (rid, cmd))
        sys.stderr.flush()
        continue
    if cmd == "ocr":
        data = base64.b64decode(req.get("image_b64", ""))
        text = data.decode("utf-8", "replace")
        try:
            fields = json.loads(text)
        except ValueError:
            fields = None
        if isinstance(fields, dict):
            fields["id"] = rid
            reply(fields)
        else:
            reply({"id": rid, "text": text, "engine": req.get("engine"), "refine": req.get("refine")})
    elif cmd == "echo":
        reply({"id": rid, "raw": line})
    elif cmd == "status":
        reply({"status": "loading_engine", "engine": req.get("engine", "fixture")})
        reply({"id": rid, "ok": True})
    elif cmd == "junk":
        write_raw(b"\n")
        write_raw(b"plain text, not JSON\n")
        write_raw(b'{"id": 999999} trailing\n')
        write_raw(b'{"id": ' + str(rid).encode() + b', "text": "\xff\xfe"}\n')
        write_raw(b'\xe6\x97\n')
        write_raw(b'{"status": "after junk"}\r\n')
        body = json.dumps({"id": rid, "ok": True}).encode()
        write_raw(body if req.get("no_lf") else body + b"\n")
        if req.get("no_lf"):
            sys.exit(0)
    elif cmd == "late":
        delay = float(req.get("delay", 1))
        threading.Thread(target=lambda r=rid, d=delay: (time.sleep(d), reply({"id": r, "late": True})),
                         daemon=True).start()
    elif cmd == "hold":
        held.append(rid)
        continue
    elif cmd == "exit":
        sys.stdout.flush()
        os._exit(int(req.get("code", 3)))
    elif cmd == "flood":
        left = int(req.get("size", 1 << 20))
        while left > 0:
            chunk = os.urandom(min(left, 1 << 20)).replace(b"\n", b"x")
            write_raw(chunk)
            left -= len(chunk)
        write_raw(b"\n")
        reply({"id": rid, "after_flood": True})
    elif cmd == "long_reply":
        line = json.dumps({"id": rid, "text": "x" * int(req.get("size", 1 << 20))}).encode() + b"\n"
        reply({"status": "long reply ready"})
        write_raw(line)
    elif cmd == "hang":
        while True:
            time.sleep(3600)
    elif cmd == "ignore_shutdown":
        set_ignore_shutdown()
        reply({"id": rid, "ok": True})
    elif cmd == "pid":
        reply({"id": rid, "pid": os.getpid()})
    elif cmd == "shutdown":
        if ignore_shutdown:
            continue
        sys.exit(0)
    else:
        reply({"id": rid, "error": "unknown command %r" % cmd})
    while held:
        reply({"id": held.pop(0), "held": True})

# End of input: with shutdown ignored, stay until killed.
while ignore_shutdown:
    time.sleep(3600)
