#!/usr/bin/env python3
"""From the full-screen shortcut's key press to a PNG on the clipboard: quillo-desktop against
`flameshot full --clipboard` and against `scrot` followed by `xclip`, on one display, in one run.

Starts its own Xvfb (1920x1080x24) with openbox and a screen of text, the built quillo-desktop
with a HOME of its own (copy image on, the offline copy and the watermark off), and then, in
alternating rounds, measures the wall time from the start of the trigger (`xdotool key` of the
shortcut for Quillo, the peer's command line for the others) until another client sees
image/png among the clipboard's targets. Reports the medians and the ratios Quillo / peer, and
Quillo's own split of the time (from its diagnostic lines). Not a test: run it by hand.

    bench/shortcut_to_clipboard.py [--build build] [--rounds 20]

flameshot and scrot come from Debian (installed here with apt-get when missing).
"""
import argparse, os, re, shutil, statistics, subprocess, sys, tempfile, time

from bench_x11 import start_desktop, start_xvfb, stop_all


def ensure_peers():
    missing = [p for p in ("flameshot", "scrot", "xclip", "xdotool", "openbox") if not shutil.which(p)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True,
                       stdout=subprocess.DEVNULL)


def clipboard_has_png(env):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=5)
    return r.returncode == 0 and b"image/png" in r.stdout


def clear_clipboard(env):
    # A text owner takes the selection over; the previous image owner lets go.
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.communicate(b"cleared", timeout=5)
    deadline = time.time() + 5
    while clipboard_has_png(env) and time.time() < deadline:
        time.sleep(0.01)


def until_png(env, start, limit=30):
    while time.perf_counter() - start < limit:
        if clipboard_has_png(env):
            return (time.perf_counter() - start) * 1000
        time.sleep(0.002)
    raise RuntimeError("no PNG reached the clipboard")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--log", help="keep quillo-desktop's diagnostic lines in this file")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    ensure_peers()
    work = tempfile.mkdtemp(prefix="quillo-clip-bench-")
    procs = []
    try:
        display = start_xvfb(1920, 1080, procs)
        env, home, log = start_desktop(build, work, display, procs, copy_image=True)
        time.sleep(6)

        def quillo():
            start = time.perf_counter()
            subprocess.run(["xdotool", "key", "ctrl+shift+3"], env=env, check=True)
            return until_png(env, start)

        def flameshot():
            start = time.perf_counter()
            p = subprocess.Popen(["flameshot", "full", "--clipboard"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            procs.append(p)
            return until_png(env, start)

        def scrot():
            shot = os.path.join(work, "scrot.png")
            start = time.perf_counter()
            subprocess.run(["scrot", "-o", shot], env=env, check=True)
            p = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", shot], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            return until_png(env, start)

        tools = {"quillo-desktop": quillo, "flameshot full --clipboard": flameshot, "scrot + xclip": scrot}
        times = {name: [] for name in tools}
        for name, fn in tools.items():  # one warm-up each
            clear_clipboard(env)
            fn()
        for _ in range(a.rounds):
            for name, fn in tools.items():
                clear_clipboard(env)
                times[name].append(fn())

        # The sizes of what reaches the clipboard: Quillo's PNG (one more press) and scrot's file.
        clear_clipboard(env)
        quillo()
        served = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout
        scrot_bytes = os.path.getsize(os.path.join(work, "scrot.png"))

        med = {name: statistics.median(v) for name, v in times.items()}
        print(f"key press (or command start) to image/png on the clipboard, median of {a.rounds}, 1920x1080:")
        for name, m in med.items():
            print(f"  {name:28s} {m:8.1f} ms")
        q = med["quillo-desktop"]
        for name in list(tools)[1:]:
            print(f"  quillo / {name:21s} {q / med[name]:8.2f}")
        print(f"PNG on the clipboard: quillo {len(served) / 1024:.0f} KiB, scrot {scrot_bytes / 1024:.0f} KiB")
        log.flush()
        log.seek(0)
        text = log.read()
        if a.log:
            with open(a.log, "w") as f:
                f.write(text)
        before = [int(x) for x in re.findall(r"helper started for capture \((\d+)ms before request\)", text)]
        after = [int(x) for x in re.findall(r"exited (\d+)ms after request", text)]
        pixels = [float(x) for x in re.findall(r"pixels ([\d.]+)ms after request", text)]
        if after:
            print("quillo's split (medians): program start to request "
                  f"{statistics.median(before) if before else float('nan'):.0f} ms, request to pixels "
                  f"{statistics.median(pixels) if pixels else float('nan'):.1f} ms, request to exit "
                  f"{statistics.median(after):.0f} ms")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
