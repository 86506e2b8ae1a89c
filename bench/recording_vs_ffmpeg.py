#!/usr/bin/env python3
"""Screen recording: quillo-capture against `ffmpeg -f x11grab` + libx264, two ways.

Starts its own Xvfb (1920x1080x24) and records 30 s of its display at 30 fps, on a still screen and
while bench/screen_animator moves the whole picture every frame, with three tools:

  quillo      quillo-capture record (its own encoder settings, SegmentedMP4Writer::Config: x264
              superfast, constant quality 24 with a better-coded first picture per segment, no
              loop filter, one reference frame, trellis, frame threads, no B-frames, one closed
              group of pictures per segment of at most 2 s (a scene change starts one early),
              each segment drained and written at its end);
  ffmpeg      ffmpeg with x264's defaults at the same preset: -preset superfast, CRF 23 (x264's
              default), x264's key-frame interval (250), its B-frames and its own thread count,
              a fragmented MP4;
  ffmpeg-zl   the same plus -tune zerolatency and a key frame every 2 s: what the recorder's
              settings were before it drained its segments (no frame delay, slice threads).

Each of --runs rounds records every screen with every tool, the tools in a rotating order, so
that the load of the shared machine falls on all of them alike. Reported per take: CPU seconds
(user + system of the whole process tree) per recorded second, peak memory (largest resident
set), the video's size (quillo: its init and video segments; a peer: its file) and, apart, the
whole take folder's (playlists, manifest, thumbnail and job files too), the frames it holds
against seconds x 30 (a still screen is repeated twice a second by quillo, every frame by ffmpeg) and, for quillo, how long after a
segment's end its file was complete (the watcher of bench/segment_latency.py; the last segment,
written at the stop, is left out) and the manifest's notes of frames it left out or did not
capture in time. Then quillo's figures as ratios of each peer's from the same
rounds, the machine and its load, and the targets.
Not a test: run it by hand.

    bench/recording_vs_ffmpeg.py [--build build] [--seconds 30] [--runs 3] [--before DIR] [--peer-threads N] [--keep]

The figures depend on two conditions the run prints:
- x264's own thread count is 1.5x the processors the process may use (its affinity mask), so under
  `taskset -c 12-14` the peers run 4 frame threads and take about 250 MiB, with all 15 of this
  machine's processors 22 threads and about 650 MiB: the still screen's memory ratio follows.
  --peer-threads N gives both peers N threads (22 = what they choose on the whole machine);
  quillo's thread count does not depend on the processors.
- a starved animator (or X server) moves the picture in jumps and pauses; measured with CPU hogs on
  the bench's processors, the peer's take grew by 20-70 % and quillo's (a key frame every
  segment, which costs the same on any screen) by under 10 %, so the size ratio is much lower on
  a stuttering screen than on a smoothly moving one. The animator's late frames are printed per
  round.

Picture quality is not measured here (each tool sees the moving screen at other moments); the
encoder settings were chosen at a quality at least as good as before, by SSIM and PSNR of both
tools' encodes against the animator's frames drawn off screen (bench/recording_quality.py).

--before DIR also records with an earlier quillo-capture (DIR holds its quillo-capture and
quillo-capture-media.so) in the same rounds, so a change is measured against the same peers.

quillo-capture runs under the test parent installed as quillo-desktop in a temporary
application folder (the caller check), in duration mode; every tool draws the pointer.
"""
import argparse, json, os, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

from bench_x11 import install_app, install_earlier, machine, start_xvfb, stop_all
from segment_latency import watch

WIDTH, HEIGHT, FPS = 1920, 1080, 30
SEGMENT_SECONDS = 2


def measured(cmd, env, stdin=None):
    """Runs cmd to its end; (cpu seconds, peak RSS MiB, wall seconds)."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if stdin is not None:
        p.stdin.write(stdin)
        p.stdin.flush()  # kept open: closing it would end the recording
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if stdin is not None:
        p.stdin.close()
    wall = time.perf_counter() - start
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {(err + out).decode(errors='replace')[-600:]}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, wall, err.decode(errors="replace")


def frames(media):
    """Video frames in a recording (packets of its first video stream)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_packets", "-of", "csv=p=0", media], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        return int(r.stdout.decode().strip().splitlines()[0].strip(","))
    except (ValueError, IndexError):
        return -1


def size_mib(path):
    """Bytes of a file, or of every file below a folder, in MiB."""
    if os.path.isfile(path):
        return os.path.getsize(path) / 2**20
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(path) for f in names) / 2**20


def video_mib(take):
    """The video alone: the init segment and the video segments the manifest lists (the peer's
    whole file is its video), in MiB."""
    with open(os.path.join(take, "manifest.json")) as f:
        manifest = json.load(f)
    keys = [manifest["initSegmentKey"]] + [s["key"] for s in manifest["segments"]]
    return sum(os.path.getsize(os.path.join(take, k)) for k in keys) / 2**20


def segment_delays(take, seen):
    """Seconds from each segment's end (but the last) to its file, by the watcher's times."""
    with open(os.path.join(take, "manifest.json")) as f:
        manifest = json.load(f)
    base = os.stat(os.path.join(take, "segments", "video", "init.mp4")).st_mtime_ns / 1e9
    out = []
    for s in manifest["segments"][:-1]:
        end = (s.get("earliestPresentationTime") or 0) + s["duration"]
        out.append(seen[os.path.basename(s["key"])] - base - end)
    return out, manifest.get("notes", [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--before", help="folder with an earlier quillo-capture and quillo-capture-media.so")
    ap.add_argument("--peer-threads", type=int, help="x264 threads of both peers (default: x264's own choice)")
    ap.add_argument("--keep", action="store_true", help="leave the takes in the work folder (printed at the end)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quillo-record-bench-")
    procs = []
    try:
        display = start_xvfb(WIDTH, HEIGHT, procs)
        env = dict(os.environ, DISPLAY=display)

        programs = {"quillo": install_app(build, work, "quillo-capture")}
        if a.before:
            programs["before"] = install_earlier(build, work, a.before)

        def quillo(tool, take):
            seen, done = {}, threading.Event()
            t = threading.Thread(target=watch, args=(os.path.join(take, "segments", "video"), seen, done), daemon=True)
            t.start()
            cmd = programs[tool] + ["record", "--display", "0", "--duration", str(a.seconds), "--framerate", str(FPS),
                                    "--segment-duration", str(SEGMENT_SECONDS), "--output", take, "--overwrite"]
            try:
                m = measured(cmd, env, stdin=b"\0\0\0\0")[:3]
            finally:
                done.set()
                t.join()
            delays, notes = segment_delays(take, seen)
            return m + (frames(os.path.join(take, "segments", "playlist.m3u8")), video_mib(take), delays, notes,
                        size_mib(take))

        def ffmpeg(peer, extra, take):
            cmd = ["ffmpeg", "-v", "info", "-nostats", "-y", "-f", "x11grab", "-framerate", str(FPS), "-video_size",
                   f"{WIDTH}x{HEIGHT}", "-i", display, "-t", str(a.seconds), "-c:v", "libx264", "-preset", "superfast",
                   "-crf", "23"] + threads + extra + ["-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov",
                                                      take + ".mp4"]
            *m, err = measured(cmd, env)
            # x264's settings line: what the peer actually ran with.
            for line in err.splitlines():
                if "options:" in line and "libx264" in line:
                    used = dict(o.split("=", 1) for o in line.split("options:", 1)[1].split() if "=" in o)
                    peer_settings[peer] = (" ".join(f"{k}={used[k]}" for k in ("threads", "lookahead_threads", "bframes",
                                                                         "keyint", "ref", "rc_lookahead") if k in used))
            mib = size_mib(take + ".mp4")
            return tuple(m) + (frames(take + ".mp4"), mib, [], [], mib)

        threads = ["-threads", str(a.peer_threads)] if a.peer_threads else []
        peer_settings = {}
        peers = {"ffmpeg": lambda take: ffmpeg("ffmpeg", [], take),
                 "ffmpeg-zl": lambda take: ffmpeg("ffmpeg-zl", ["-tune", "zerolatency", "-g", str(SEGMENT_SECONDS * FPS)], take)}
        tools = list(programs) + list(peers)

        def record(tool, take):
            return quillo(tool, take) if tool in programs else peers[tool](take)

        results = {}  # (scene, tool) -> list of takes
        animator_reports = []
        loads = []
        for run in range(a.runs):
            for scene in ("still", "moving"):
                animator = None
                if scene == "moving":
                    animator = subprocess.Popen([os.path.join(build, "bench", "screen_animator"), "60"], env=env,
                                                stdout=subprocess.PIPE)
                    procs.append(animator)
                    time.sleep(1)
                order = tools[run % len(tools):] + tools[:run % len(tools)]
                for tool in order:
                    load = os.getloadavg()[0]
                    r = record(tool, os.path.join(work, f"{scene}-{tool}-{run}"))
                    loads.append((load + os.getloadavg()[0]) / 2)
                    results.setdefault((scene, tool), []).append(r)
                if animator:
                    animator.send_signal(signal.SIGTERM)
                    out = animator.communicate(timeout=5)[0].decode().strip()
                    animator_reports.append(f"round {run}: {out}")
                    procs.remove(animator)

        expected = a.seconds * FPS
        print(f"{WIDTH}x{HEIGHT} display at {FPS} fps, {a.seconds:g} s per take, {a.runs} rounds; machine: {machine()}, "
              f"1-minute load {min(loads):.1f} to {max(loads):.1f} (median {statistics.median(loads):.1f})")
        print(f"processors this run may use: {len(os.sched_getaffinity(0))}; x264 of "
              + "; ".join(f"{peer}: {used}" for peer, used in sorted(peer_settings.items())))
        for report in animator_reports:
            print(f"moving screen, {report}")
        print()
        print(f"{'screen':7} {'tool':10} {'run':>3} {'CPU s/s':>8} {'peak MiB':>9} {'frames':>7} {'kept %':>7} "
              f"{'video MiB':>10} {'folder MiB':>11} {'segment delay max s':>20}")
        for scene in ("still", "moving"):
            for tool in tools:
                for run, (cpu, rss, wall, count, mib, delays, notes, folder) in enumerate(results[(scene, tool)]):
                    delay = f"{max(delays):.3f}" if delays else "-"
                    print(f"{scene:7} {tool:10} {run:3d} {cpu / a.seconds:8.3f} {rss:9.1f} {count:7d} "
                          f"{100 * count / expected:7.1f} {mib:10.2f} {folder:11.2f} {delay:>20}")
                    for note in notes:
                        if "left out" in note or "not captured" in note:
                            print(f"{'':22}note: {note}")

        def total(scene, tool, i):
            return sum(r[i] for r in results[(scene, tool)])

        def worst(scene, tool, peer, i):
            return max(q[i] / p[i] for q, p in zip(results[(scene, tool)], results[(scene, peer)]))

        print("\nquillo as a ratio of each peer (all rounds together; worst round in brackets); size: the video "
              "alone (init and video segments) against the peer's file, folder: the whole take folder (playlists, "
              "manifest, thumbnail, job files too)")
        for scene in ("still", "moving"):
            for tool in programs:
                for peer in peers:
                    cpu = total(scene, tool, 0) / total(scene, peer, 0)
                    mem = total(scene, tool, 1) / total(scene, peer, 1)
                    size = total(scene, tool, 4) / total(scene, peer, 4)
                    folder = total(scene, tool, 7) / total(scene, peer, 7)
                    print(f"{scene:7} {tool:7} / {peer:10} CPU {cpu:.3f} ({worst(scene, tool, peer, 0):.3f})  "
                          f"memory {mem:.3f} ({worst(scene, tool, peer, 1):.3f})  "
                          f"size {size:.3f} ({worst(scene, tool, peer, 4):.3f})  "
                          f"folder {folder:.3f} ({worst(scene, tool, peer, 7):.3f})")

        def verdict(ok):
            return "met" if ok else "NOT met"

        kept = min(r[3] for r in results[("moving", "quillo")]) / expected
        delays = [d for scene in ("still", "moving") for r in results[(scene, "quillo")] for d in r[5]]
        checks = [
            (f"moving: frames kept in every quillo take at least 99.5 %: {100 * kept:.2f} %", kept >= 0.995),
            ("moving: video size at most 1.2x ffmpeg's: {:.3f}".format(
                total("moving", "quillo", 4) / total("moving", "ffmpeg", 4)),
             total("moving", "quillo", 4) <= 1.2 * total("moving", "ffmpeg", 4)),
            ("moving: CPU at most 1.0x ffmpeg's: {:.3f}".format(total("moving", "quillo", 0) / total("moving", "ffmpeg", 0)),
             total("moving", "quillo", 0) <= total("moving", "ffmpeg", 0)),
            ("moving: CPU at most 0.8x ffmpeg-zl's: {:.3f}".format(
                total("moving", "quillo", 0) / total("moving", "ffmpeg-zl", 0)),
             total("moving", "quillo", 0) <= 0.8 * total("moving", "ffmpeg-zl", 0)),
            ("still: CPU at most 0.1x ffmpeg's: {:.3f}".format(total("still", "quillo", 0) / total("still", "ffmpeg", 0)),
             total("still", "quillo", 0) <= 0.1 * total("still", "ffmpeg", 0)),
            ("still: memory at most 0.3x ffmpeg's: {:.3f}".format(
                total("still", "quillo", 1) / total("still", "ffmpeg", 1)),
             total("still", "quillo", 1) <= 0.3 * total("still", "ffmpeg", 1)),
            (f"segments complete within 0.5 s of their end: worst {max(delays):.3f} s", max(delays) <= 0.5),
        ]
        print()
        for text, ok in checks:
            print(f"target {text} ({verdict(ok)})")
    finally:
        stop_all(procs)
        if a.keep:
            print(f"takes kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
