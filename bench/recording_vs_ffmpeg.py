#!/usr/bin/env python3
"""Screen recording: quillo-capture against `ffmpeg -f x11grab` + libx264 at the same preset.

Starts its own Xvfb (1920x1080x24) and records 30 s of its display at 30 fps with each tool, once
on a static screen and once while bench/screen_animator moves the whole picture every frame.
Reports CPU seconds (user + system of the whole process tree) per recorded second, peak
memory (largest resident set), the take's size on disk and the frames each take holds (a still screen is repeated
twice a second by quillo, every frame by ffmpeg), with ffmpeg's figures as ratios of quillo's.
Not a test: run it by hand.

    bench/recording_vs_ffmpeg.py [--build build] [--seconds 30] [--before DIR]

--before DIR also records with an earlier quillo-capture (DIR holds its quillo-capture and
quillo-capture-media.so) in the same run, so a change is measured against the same ffmpeg.

quillo-capture runs under the test parent installed as quillo-desktop in a temporary
application folder (the caller check), in duration mode; ffmpeg gets the writer's encoder
settings: libx264 superfast, High profile, no B-frames, key frames every 4 s, the same average
bit rate (pixels per second / 8), the pointer drawn.
"""
import argparse, os, shutil, signal, subprocess, sys, tempfile, time

from bench_x11 import install_app, install_earlier, start_xvfb, stop_all

WIDTH, HEIGHT, FPS = 1920, 1080, 30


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
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {err.decode(errors='replace')[-400:]}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, wall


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--before", help="folder with an earlier quillo-capture and quillo-capture-media.so")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quillo-record-bench-")
    procs = []
    try:
        display = start_xvfb(WIDTH, HEIGHT, procs)
        env = dict(os.environ, DISPLAY=display)

        program = install_app(build, work, "quillo-capture")
        bitrate = WIDTH * HEIGHT * FPS // 8

        programs = {"quillo": program}
        if a.before:
            programs["before"] = install_earlier(build, work, a.before)

        def quillo(take, tool="quillo"):
            cmd = programs[tool] + ["record", "--display", "0",
                   "--duration", str(a.seconds), "--framerate", str(FPS), "--output", take, "--overwrite"]
            return measured(cmd, env, stdin=b"\0\0\0\0") + (frames(os.path.join(take, "segments", "playlist.m3u8")),
                                                             size_mib(take))

        def ffmpeg(take):
            cmd = ["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", str(FPS), "-video_size",
                   f"{WIDTH}x{HEIGHT}", "-i", display, "-t", str(a.seconds), "-c:v", "libx264", "-preset", "superfast",
                   "-profile:v", "high", "-bf", "0", "-g", str(4 * FPS), "-b:v", str(bitrate), "-pix_fmt", "yuv420p",
                   "-movflags", "frag_keyframe+empty_moov", take + ".mp4"]
            return measured(cmd, env) + (frames(take + ".mp4"), size_mib(take + ".mp4"))

        results = {}
        for scene in ("static", "moving"):
            animator = None
            if scene == "moving":
                animator = subprocess.Popen([os.path.join(build, "bench", "screen_animator"), "60"], env=env)
                procs.append(animator)
                time.sleep(1)
            for tool in programs:
                results[(scene, tool)] = quillo(os.path.join(work, f"{scene}-{tool}"), tool)
            results[(scene, "ffmpeg")] = ffmpeg(os.path.join(work, f"{scene}-ffmpeg"))
            if animator:
                animator.send_signal(signal.SIGTERM)
                animator.wait(timeout=5)
                procs.remove(animator)

        print(f"{WIDTH}x{HEIGHT} display at {FPS} fps, {a.seconds:g} s per take, libx264 superfast\n")
        print(f"{'screen':8} {'tool':7} {'CPU s / rec s':>14} {'peak MiB':>9} {'wall s':>7} {'frames':>7} {'MiB':>7}"
              "   ffmpeg / this tool")
        for scene in ("static", "moving"):
            q = results[(scene, "quillo")]
            f = results[(scene, "ffmpeg")]
            for tool in list(programs) + ["ffmpeg"]:
                cpu, rss, wall, count, mib = r = results[(scene, tool)]
                ratio = "" if tool == "ffmpeg" else f"CPU {f[0] / r[0]:.2f}x, memory {f[1] / r[1]:.2f}x, size {f[4] / r[4]:.2f}x"
                print(f"{scene:8} {tool:7} {cpu / a.seconds:14.3f} {rss:9.1f} {wall:7.1f} {count:7d} {mib:7.2f}   {ratio}")
        for scene, target in (("static", 1 / 3), ("moving", 1.0)):
            q, f = results[(scene, "quillo")][0], results[(scene, "ffmpeg")][0]
            verdict = "met" if q <= f * target else "NOT met"
            print(f"target {scene}: quillo CPU at most {target:.2f} of ffmpeg's: {q / f:.3f} ({verdict})")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
