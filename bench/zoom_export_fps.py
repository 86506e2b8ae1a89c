#!/usr/bin/env python3
"""Export speed of the zoom editor in WebKitGTK beside ffmpeg.

A 1080p30 take of 30 s with AAC audio is made with ffmpeg in the take layout (fragmented
segments, init files, manifest), opened by the end-to-end variant of the desktop program (the
editor window renders it to MP4 with one zoom block and reports its stage times), and the same
take is re-encoded with `ffmpeg -c:v libx264 -preset veryfast` on this machine. Prints one JSON
line: output frames per second of each, their ratio, and milliseconds per frame in each stage of
the editor's render (decode, composite, encode, transfer), and the web process's CPU per frame
by thread (software WebGL's rasterizers, the encoder, the decoder, the page's own thread) from
the encoder's start to the report: the export is CPU-bound on the pinned cores, and the CPU
figures vary far less with the other load on the machine than the wall-clock ones.
ZOOM_EXPORT_FPS=60 makes both a 60 fps file of the 30 fps take (each source frame in two pictures).

    bench/zoom_export_fps.py [build folder] [seconds]
"""
import json, os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_x11 import proc_stat, processes, start_xvfb, stop_all  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
PROGRAM = os.path.join(BUILD, "pages-e2e-app", "quillo-desktop")
TAKE_ID = "rec_benchbenchbenchbe"
FPS = int(os.environ.get("ZOOM_EXPORT_FPS", "30"))


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def stream(take, name, source_args, codec_args):
    folder = os.path.join(take, "segments", name)
    os.makedirs(folder, exist_ok=True)
    run(["ffmpeg", "-v", "error", "-y", *source_args, *codec_args, "-f", "hls", "-hls_time", "2",
         "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
         "-hls_segment_filename", os.path.join(folder, "segment_%03d.m4s"), os.path.join(folder, "playlist.m3u8")])
    return sorted(f for f in os.listdir(folder) if f.endswith(".m4s"))


def make_take(take):
    video = stream(take, "video", ["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30:duration={SECONDS}"],
                   ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", "8M"])
    audio = stream(take, "audio", ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}"],
                   ["-c:a", "aac", "-b:a", "128k", "-ac", "2"])
    entry = lambda s, i: {"index": i, "key": f"segments/{s}/segment_{i:03d}.m4s"}
    with open(os.path.join(take, "manifest.json"), "w") as f:
        json.dump({"manifestVersion": 1, "state": "complete", "video": {"hasAudio": True},
                   "segments": [entry("video", i) for i in range(len(video))],
                   "audioSegments": [entry("audio", i) for i in range(len(audio))]}, f)
    with open(os.path.join(take, "e2e-render.json"), "w") as f:
        # ZOOM_EXPORT_PATHS='{"upload": "canvas", "capture": "canvas"}' tries the surface's other
        # paths, '{"packed": false}' reads RGBA back instead of the I420 the compositor draws;
        # ZOOM_EXPORT_RASTER=1 times the drawing apart from the capture (not with the canvas
        # capture, whose overlap it would undo).
        json.dump({"scenarios": ["mp4"], "fps": FPS, "paths": json.loads(os.environ.get("ZOOM_EXPORT_PATHS", "{}")),
                   "timeRaster": os.environ.get("ZOOM_EXPORT_RASTER") == "1",
                   "blocks": [{"id": "b1", "source": "manual", "startMs": 8000, "endMs": 14000,
                               "scale": 2, "cx": 0.3, "cy": 0.4}]}, f)


def web_process(program):
    """The program's web process id, or None before it has started."""
    for pid, (name, fields) in processes().items():
        if int(fields[1]) == program.pid and name.startswith("WebKitWebProces"):
            return str(pid)
    return None


def thread_cpu(pid):
    """CPU seconds of each thread of pid, by thread id: (name, seconds)."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        stat = proc_stat(f"/proc/{pid}/task/{tid}/stat")
        if stat:
            name, fields = stat
            out[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


def thread_groups(pid, before, after):
    """CPU seconds of pid's threads between two thread_cpu readings, by kind of thread."""
    groups = {}
    for tid, (name, seconds) in after.items():
        spent = seconds - before.get(tid, (name, 0.0))[1]
        kind = ("rasterizers" if name.startswith("llvmpipe") else "encoder" if "Encoder" in name else
                "decoder" if "Decoder" in name else "page" if tid == pid else "other")
        groups[kind] = groups.get(kind, 0.0) + spent
    return groups


def editor_export(work, display, procs):
    home = os.path.join(work, "home")
    for sub in (".local/share", ".cache", ".local/state", ".config", "runtime"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    take = os.path.join(home, ".local/share", "Quillo", "Recordings", TAKE_ID)
    os.makedirs(take)
    make_take(take)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_STATE_HOME=os.path.join(home, ".local/state"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
               GDK_BACKEND="x11")
    env.pop("WAYLAND_DISPLAY", None)
    log_path = os.path.join(work, "desktop.log")
    log = open(log_path, "w+")
    program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=log)
    procs.append(program)
    needle = "label=render:"
    deadline = time.monotonic() + 900
    pid, started, latest = None, None, {}
    while time.monotonic() < deadline:
        pid = pid or web_process(program)
        if pid:
            try:
                latest = thread_cpu(pid)
            except OSError:
                pass
            # The export's encoder thread starts with the export.
            if started is None and any("Encoder" in name for name, _ in latest.values()):
                started = latest
        with open(log_path) as f:
            for line in f:
                if needle in line:
                    return take, json.loads(line.split(needle, 1)[1]), thread_groups(pid, started or {}, latest)
        if program.poll() is not None:
            break
        time.sleep(0.5)
    raise RuntimeError("the editor sent no render report; see " + log_path)


def ffmpeg_peer(take, work):
    out = os.path.join(work, "peer.mp4")
    started = time.monotonic()
    run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(take, "segments", "video", "playlist.m3u8"),
         "-i", os.path.join(take, "segments", "audio", "playlist.m3u8"), "-map", "0:v", "-map", "1:a",
         "-r", str(FPS), "-c:v", "libx264", "-preset", "veryfast", "-c:a", "copy", out])
    wall = time.monotonic() - started
    return SECONDS * FPS / wall, wall


def main():
    if not os.path.exists(PROGRAM):
        sys.exit(f"zoom_export_fps: {PROGRAM} is not built")
    work = tempfile.mkdtemp(prefix="quillo-export-fps-")
    procs = []
    try:
        display = os.environ.get("DISPLAY") or start_xvfb(1920, 1080, procs)
        take, report, cpu = editor_export(work, display, procs)
        stop_all(procs)
        procs.clear()
        mp4 = report.get("mp4") or {}
        if not mp4.get("ok"):
            sys.exit("zoom_export_fps: the editor's export failed: " + json.dumps(report))
        frames = mp4["framesEncoded"]
        ours = frames / mp4["wallSec"]
        peer, peer_wall = ffmpeg_peer(take, work)
        stages = {k: round(v / frames, 2) for k, v in mp4["stagesMs"].items()}
        parts = {k: round(v / frames, 2) for k, v in mp4.get("subStagesMs", {}).items()}
        print(json.dumps({"take": f"1920x1080 30 fps {SECONDS} s", "export_fps": FPS, "paths": os.environ.get("ZOOM_EXPORT_PATHS", "default"), "frames": frames,
                          "editor_fps": round(ours, 1), "ffmpeg_libx264_veryfast_fps": round(peer, 1),
                          "ratio_editor_over_ffmpeg": round(ours / peer, 3), "editor_wall_s": round(mp4["wallSec"], 2),
                          "ffmpeg_wall_s": round(peer_wall, 2), "stage_ms_per_frame": stages, "stage_parts_ms_per_frame": parts,
                          "other_ms_per_frame": round(mp4["wallSec"] * 1000 / frames - sum(stages.values()), 2),
                          "web_process_cpu_ms_per_frame": {k: round(v * 1000 / frames, 1) for k, v in sorted(cpu.items())},
                          "limiting_stage": max(stages, key=stages.get), "realtime": ours >= FPS}))
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
