#!/usr/bin/env python3
"""Stands in for the outside transcription script in tests.

Checks its command line, reads the WAV (or other file) it is given and prints segments on
standard output. The --model value chooses how it behaves, so a test picks a failure mode
through an argument the program passes on untouched:
  ok           segments: the audio's WAV facts, then the arguments it got
  fail         a traceback on standard error, exit 1
  quiet-fail   exit 3 with nothing on standard error
  progress     a progress line before the array
  missing-end  a segment without "end"
  warn         a warning on standard error, then the segments
  empty        "[]"
"""
import argparse
import json
import sys
import wave

p = argparse.ArgumentParser()
p.add_argument("--path", required=True)
p.add_argument("--language", required=True)
p.add_argument("--model", required=True)
p.add_argument("--device", required=True)
p.add_argument("--compute-type", required=True)
p.add_argument("--target-language")
p.add_argument("--vad", action="store_true")
a = p.parse_args()

def facts(path):
    try:
        with wave.open(path, "rb") as w:
            return {"rate": w.getframerate(), "channels": w.getnchannels(),
                    "seconds": w.getnframes() / w.getframerate()}
    except (wave.Error, EOFError):
        with open(path, "rb") as f:
            return {"bytes": len(f.read())}

mode = a.model
if mode == "fail":
    sys.stderr.write("Traceback (most recent call last):\n  File \"x\", line 1\nRuntimeError: model failed\n")
    sys.exit(1)
if mode == "quiet-fail":
    sys.exit(3)
if mode == "empty":
    print("[]")
    sys.exit(0)
info = facts(a.path)
segments = [
    {"start": 0, "end": info.get("seconds", 0.0), "text": json.dumps(info, sort_keys=True)},
    {"start": 1.25, "end": 0.5, "text": json.dumps(sys.argv[1:]), "speaker": "extra key"},
]
if mode == "missing-end":
    del segments[0]["end"]
if mode == "progress":
    print("transcribing 50%")
if mode == "warn":
    sys.stderr.write("  warning: running on cpu  \n")
print(json.dumps(segments))
