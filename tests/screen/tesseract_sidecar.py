#!/usr/bin/env python3
"""Test OCR sidecar that reads each frame with Debian's tesseract (Japanese, one text line).

Speaks the sidecar's JSON-lines protocol: {"cmd": "ocr", "id", "image_b64", ...} in, one reply
{"id", "text", "time_ms"} (or {"id", "error"}) out; {"cmd": "shutdown"} ends it. While a file "tesseract_sidecar_delay" beside this script holds a
number, each reply waits that many seconds first (so a test can end the sidecar mid-request).
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time


def reply(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


reply({"status": "loading_engine", "engine": "tesseract"})
delay_file = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tesseract_sidecar_delay")
work = tempfile.mkdtemp(prefix="qrv_tesseract_")
frame = os.path.join(work, "frame.png")
for line in sys.stdin:
    try:
        req = json.loads(line)
    except ValueError:
        continue
    if req.get("cmd") == "shutdown":
        break
    rid = req.get("id")
    if req.get("cmd") != "ocr":
        reply({"id": rid, "error": "unknown command"})
        continue
    started = time.monotonic()
    if os.path.exists(delay_file):
        time.sleep(float(open(delay_file).read() or 0))
    with open(frame, "wb") as f:
        f.write(base64.b64decode(req.get("image_b64", "")))
    run = subprocess.run(["tesseract", frame, "stdout", "-l", "jpn", "--psm", "7"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        reply({"id": rid, "error": "tesseract failed: " + run.stderr.strip()})
        continue
    sys.stderr.write("tesseract read %r\n" % run.stdout)
    sys.stderr.flush()
    reply({"id": rid, "text": run.stdout, "confidence": 0.5,
           "time_ms": int((time.monotonic() - started) * 1000)})
