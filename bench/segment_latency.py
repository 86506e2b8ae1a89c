#!/usr/bin/env python3
"""Recording durability: how long after a segment's end its file is complete in the take folder.

Starts its own Xvfb (1920x1080x24) and records it at 30 fps with the default segment length,
once on a still screen, once while bench/screen_animator changes the picture a few times a
second (slow) and once while it changes every frame (fast). A watcher notes when the
media segment appears under its final name (the writer renames a complete, synchronised file
into place); after the recording the manifest gives each segment's end in recording time.
Latency = appearance - (modification time of the initialisation segment, written as the first
frame arrives) - segment end. The last segment, written
at the stop, is left out. Not a test: run it by hand.

    bench/segment_latency.py [--build build] [--seconds 20] [--slow-fps 6] [--before DIR] [--each]

--before DIR also measures an earlier quillo-capture (DIR holds its quillo-capture and
quillo-capture-media.so) on the same screens.
"""
import argparse, json, os, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

from bench_x11 import install_app, install_earlier, start_xvfb, stop_all

WIDTH, HEIGHT, FPS = 1920, 1080, 30


def watch(folder, seen, done):
    while not done.is_set():
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            names = []
        now = time.time()
        for n in names:
            if (n == "init.mp4" or n.endswith(".m4s")) and n not in seen:
                seen[n] = now
        time.sleep(0.002)


def record(program, env, take, seconds):
    seen, done = {}, threading.Event()
    t = threading.Thread(target=watch, args=(os.path.join(take, "segments", "video"), seen, done), daemon=True)
    t.start()
    cmd = program + ["record", "--display", "0", "--duration", str(seconds), "--framerate", str(FPS),
                     "--output", take, "--overwrite"]
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(b"\0\0\0\0")
    p.stdin.flush()  # kept open: closing it would end the recording
    out = p.stdout.read()
    err = p.stderr.read()
    p.wait()
    p.stdin.close()
    done.set()
    t.join()
    if p.returncode != 0:
        raise RuntimeError(f"record failed ({p.returncode}): {(err + out).decode(errors='replace')[-600:]}")
    with open(os.path.join(take, "manifest.json")) as f:
        manifest = json.load(f)
    base = os.stat(os.path.join(take, "segments", "video", "init.mp4")).st_mtime_ns / 1e9
    lat = []
    for s in manifest["segments"][:-1]:
        name = os.path.basename(s["key"])
        end = (s.get("earliestPresentationTime") or 0) + s["duration"]
        lat.append(seen[name] - base - end)
    return lat, manifest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--slow-fps", type=int, default=6)
    ap.add_argument("--each", action="store_true", help="print every segment's latency")
    ap.add_argument("--before", help="folder with an earlier quillo-capture and quillo-capture-media.so")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quillo-segment-latency-")
    procs = []
    try:
        display = start_xvfb(WIDTH, HEIGHT, procs)
        env = dict(os.environ, DISPLAY=display)
        programs = {"quillo": install_app(build, work, "quillo-capture")}
        if a.before:
            programs["before"] = install_earlier(build, work, a.before)
        print(f"{WIDTH}x{HEIGHT} at {FPS} fps, {a.seconds:g} s per take; seconds from a segment's end to its file")
        print(f"{'screen':8} {'tool':7} {'segments':>8} {'median':>7} {'max':>7}   fps in manifest")
        for scene, rate in (("still", 0), ("slow", a.slow_fps), ("fast", 60)):
            animator = None
            if rate:
                animator = subprocess.Popen([os.path.join(build, "bench", "screen_animator"), str(rate)], env=env)
                procs.append(animator)
                time.sleep(1)
            runs = {tool: record(p, env, os.path.join(work, scene + "-" + tool), a.seconds) for tool, p in programs.items()}
            if animator:
                animator.send_signal(signal.SIGTERM)
                animator.wait(timeout=5)
                procs.remove(animator)
            for tool, (lat, manifest) in runs.items():
                if a.each:
                    print(f"  {scene} {tool}: " + " ".join(f"{x:.3f}" for x in lat))
                print(f"{scene:8} {tool:7} {len(lat):8d} {statistics.median(lat):7.3f} {max(lat):7.3f}   "
                      f"{manifest['video']['framesPerSecond']}")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
