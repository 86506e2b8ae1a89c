#!/usr/bin/python3
# Stands in for quillo-screenshot in the screenshot road's tests. QUILLO_FAKE_HELPER_MODE picks
# how the still capture answers; QUILLO_FAKE_PNG is the image it writes; QUILLO_FAKE_TEXT is
# what recognize-text finds (and QUILLO_FAKE_CLIPBOARD_COPY where the clipboard image is kept).
import json
import os
import shutil
import sys
import time

args = sys.argv[1:]
mode = os.environ.get("QUILLO_FAKE_HELPER_MODE", "ok")

if args[:1] == ["clipboard-image"]:
    # QUILLO_FAKE_CLIPBOARD_COPY keeps what was put on the clipboard.
    keep = os.environ.get("QUILLO_FAKE_CLIPBOARD_COPY")
    if keep:
        shutil.copyfile(args[2], keep)
    sys.exit(0)
if args[:1] == ["recognize-text"]:
    if mode == "text-fails":
        sys.stderr.write("error: Text recognition failed.\n")
        sys.exit(1)
    print(json.dumps({"text": os.environ.get("QUILLO_FAKE_TEXT", "")}))
    sys.exit(0)

if mode == "hang":
    sys.stderr.write("warning: the display stopped answering\n")
    sys.stderr.flush()
    time.sleep(3600)

if mode == "fail-silent":
    sys.exit(1)

request = json.loads(sys.stdin.readline())
out = request["output"]
png = os.environ.get("QUILLO_FAKE_PNG", "")

# Answers as "ok" but only after a while, so that a second request can arrive meanwhile.
if mode == "slow":
    time.sleep(0.8)
    mode = "ok"

def result(path, fmt="png", kind="display"):
    size = os.path.getsize(path) if os.path.exists(path) else 0
    print("warning: a line before the result")
    print(json.dumps({"byteSize": size, "captureKind": kind, "format": fmt, "height": 200, "path": path,
                      "pixelsAfterRequestMs": 85.27, "width": 600}, separators=(",", ":")))

if mode == "ok":
    shutil.copyfile(png, out)
    result(out)
elif mode == "window-kind":
    shutil.copyfile(png, out)
    result(out, kind="Window")
elif mode == "jpeg":
    shutil.copyfile(png, out)
    result(out, fmt="jpeg")
elif mode == "other-path":
    other = out + ".elsewhere.png"
    shutil.copyfile(png, other)
    result(other)
elif mode == "short":
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 12)
    print("captured")
elif mode == "not-png":
    with open(out, "wb") as f:
        f.write(b"GIF89a" + b"\0" * 40)
    result(out)
elif mode == "no-json":
    print("captured, but nothing was written")
elif mode == "fail":
    sys.stderr.write("error: Screen recording permission is required.\n")
    sys.exit(1)
