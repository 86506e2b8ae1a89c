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

def line(text):
    sys.stdout.buffer.write(text if isinstance(text, bytes) else text.encode())
    sys.stdout.buffer.write(b"\n")
    sys.stdout.flush()

def progress(height, state="tracking", preview="/9j/4AAQSkZJRg=="):
    event = {"event": "scrollingProgress", "height": height, "state": state, "width": 600}
    if preview is not None:
        event["preview"] = preview
    line(json.dumps(event, separators=(",", ":")))

def finished():
    shutil.copyfile(png, out)
    os.remove(os.path.join(os.path.dirname(out), "." + os.path.basename(out) + ".1234.tmp"))
    line(json.dumps({"byteSize": os.path.getsize(out), "captureKind": "scrolling", "event": "scrollingFinished",
                     "format": "png", "height": 200, "path": out, "pixelsAfterRequestMs": None, "width": 600},
                    separators=(",", ":")))

# A scrolling capture: QUILLO_FAKE_SCROLL_MODE says how it goes after two progress lines; each
# mode waits for the one command line first unless it says otherwise.
if request.get("mode") == "scrolling":
    scroll = os.environ.get("QUILLO_FAKE_SCROLL_MODE", "ok")
    # The capture program's own temporary file beside the output, left behind on purpose.
    with open(os.path.join(os.path.dirname(out), "." + os.path.basename(out) + ".1234.tmp"), "w") as f:
        f.write("partial")
    pid_file = os.environ.get("QUILLO_FAKE_PID_FILE")
    if pid_file:
        with open(pid_file + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.rename(pid_file + ".part", pid_file)
    if scroll == "fail-at-once":
        sys.stderr.write("error: The scrolling capture frame is smaller than the selected region.\n")
        sys.exit(1)
    # "quiet": nothing on the output until the command, as a program still starting its grabs.
    if scroll == "quiet":
        command = sys.stdin.readline()
        line('{"event":"scrollingCanceled"}' if '"cancel"' in command else "warning: only a cancel is expected")
        sys.exit(0)
    progress(200)
    if scroll == "bad-lines":
        line("warning: plain text between events")
        line(b'{"event":"scrollingProgress","height":900,"state":"tracking","width":600,"preview":"\xff\xfe"}')
        line('{"event":"scrollingPaused","height":900}')
        line('{"event":"scrollingProgress","height":900,"state":"sideways","width":600}')
        line('{"event":"scrollingProgress","width":600,"state":"tracking"}')
        line('{"event":"scrollingProgress","height":-4,"state":"tracking","width":600}')
    progress(400, "lost", preview=None)
    if scroll == "closed-output":
        sys.stdout.close()
        os.close(1)
        time.sleep(3600)
    command = sys.stdin.readline()
    if scroll == "ignore":
        time.sleep(3600)
    if scroll == "finish-then-cancel":
        finished()
        line('{"event":"scrollingCanceled"}')
        sys.exit(0)
    if scroll == "cancel-then-finish":
        line('{"event":"scrollingCanceled"}')
        finished()
        sys.exit(0)
    if scroll == "no-result":
        progress(600)
        sys.exit(0)
    if scroll == "finished-exit-1":
        finished()
        sys.exit(1)
    if '"finish"' in command:
        progress(600)
        finished()
    else:
        line('{"event":"scrollingCanceled"}')
    sys.exit(0)

# Writes the image at once but answers only after half a minute; QUILLO_FAKE_PID_FILE gets its pid.
if mode == "late":
    pid_file = os.environ.get("QUILLO_FAKE_PID_FILE")
    if pid_file:
        with open(pid_file + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.rename(pid_file + ".part", pid_file)
    shutil.copyfile(png, out)
    time.sleep(30)
    mode = "ok"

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
