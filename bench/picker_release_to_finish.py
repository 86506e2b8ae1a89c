#!/usr/bin/env python3
"""From the mouse button's release on the capture picker to the finish of the selection arriving
in quillo-desktop's native side, for a region screenshot.

Starts its own Xvfb (1920x1080x24) with openbox, the built quillo-desktop with a HOME of its own
(every post-capture action off), and then, per round: the region shortcut (ctrl+shift+4) opens
the one-shot picker, xdotool presses and drags, and the release is sent from this process
through XTest (libXtst by ctypes) and synced with the server, so that its moment is known to
well under a millisecond (a separate `xdotool mouseup` takes some 75 ms to start and run). The
time runs from just before that release to the native line "Quillo screenshot: picker finish
arrived", whose stamp is the same wall clock. Reports the median and the ratio to the 50 ms
target. Not a test: run it by hand.

    bench/picker_release_to_finish.py [--build build] [--rounds 10]
"""
import argparse, ctypes, os, re, shutil, statistics, subprocess, sys, tempfile, time

from bench_x11 import start_desktop, start_xvfb, stop_all

TARGET_MS = 50.0
ARRIVED = re.compile(r"^\[(\d+)\] Quillo screenshot: picker finish arrived", re.M)
SHOWN = "capture picker shown (screenshot)"
EXITED = re.compile(r"Quillo screenshot: helper .* exited", re.M)


class Pointer:
    """The release through XTest on a connection of our own."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("could not open the display")

    def release(self):
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.x11.XSync(self.dpy, 0)


def read(log):
    log.flush()
    with open(log.name) as f:
        return f.read()


def wait_for(pred, limit, what):
    deadline = time.time() + limit
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.005)
    raise RuntimeError(f"timed out waiting for {what}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--rounds", type=int, default=10)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quillo-picker-bench-")
    procs = []
    try:
        display = start_xvfb(1920, 1080, procs)
        env, home, log = start_desktop(build, work, display, procs, copy_image=False)
        wait_for(lambda: "first page call window=main" in read(log), 60, "the main page")

        pointer = Pointer(display)

        def xdo(*args):
            subprocess.run(["xdotool", *args], env=env, check=True)

        def one_round():
            text = read(log)
            shown, arrived, exited = text.count(SHOWN), len(ARRIVED.findall(text)), len(EXITED.findall(text))
            xdo("key", "ctrl+shift+4")
            wait_for(lambda: read(log).count(SHOWN) > shown, 20, "the picker")
            if "first page call window=capture-picker" not in read(log):
                wait_for(lambda: "first page call window=capture-picker" in read(log), 30, "the picker page")
            time.sleep(0.6)  # the page takes its session
            # A page that has not taken its session yet ignores a drag: drag again.
            for attempt in range(3):
                xdo("mousemove", "200", "150", "sleep", "0.05", "mousedown", "1", "sleep", "0.05", "mousemove", "320",
                    "240", "sleep", "0.05", "mousemove", "500", "380", "sleep", "0.05")
                before = time.time() * 1000
                pointer.release()
                after = time.time() * 1000
                try:
                    wait_for(lambda: len(ARRIVED.findall(read(log))) > arrived, 4, "the finish")
                    break
                except RuntimeError:
                    if attempt == 2:
                        raise
            stamp = int(ARRIVED.findall(read(log))[arrived])
            wait_for(lambda: len(EXITED.findall(read(log))) > exited, 20, "the capture")
            time.sleep(1.0)  # the pause before the next region flow, and the actions panel settling
            return stamp - before, after - before

        one_round()  # warm-up: the picker page's first load
        results = [one_round() for _ in range(a.rounds)]
        release = statistics.median(r[0] for r in results)
        trigger = statistics.median(r[1] for r in results)
        print(f"mouse release on the picker to the finish arriving natively, median of {a.rounds}, 1920x1080:")
        print(f"  quillo-desktop            {release:8.1f} ms  (all: {', '.join(f'{r[0]:.0f}' for r in results)})")
        print(f"  the release's own send    {trigger:8.1f} ms")
        print(f"  quillo / 50 ms target     {release / TARGET_MS:8.2f}")
        # The page's own entries ("Capture selection finish sent"), flushed to the log files within
        # a second: the release-to-send share is the page's, the rest the way to the native side.
        time.sleep(2.5)
        page, bridge = [], []
        stamps = [int(x) for x in ARRIVED.findall(read(log))]
        for root, _, files in os.walk(os.path.join(home, ".local/state")):
            for name in files:
                with open(os.path.join(root, name), errors="replace") as f:
                    for line in f:
                        if "Capture selection finish sent" not in line:
                            continue
                        r = re.search(r'releaseToSendMs\\?":\s*([\d.]+)', line)
                        t = re.search(r'sentAtMs\\?":\s*(\d+)', line)
                        if r:
                            page.append(float(r.group(1)))
                        if t:
                            sent = int(t.group(1))
                            later = [x - sent for x in stamps if x >= sent - 5]
                            if later:
                                bridge.append(min(later))
        if page:
            print(f"  page: release to send     {statistics.median(page):8.1f} ms (median of {len(page)})")
        if bridge:
            print(f"  send to native arrival    {statistics.median(bridge):8.1f} ms (median of {len(bridge)})")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
