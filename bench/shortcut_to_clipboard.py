#!/usr/bin/env python3
"""From the full-screen shortcut's key press to a PNG on the clipboard: quillo-desktop against
`flameshot full --clipboard` and against `scrot` followed by `xclip`, on one display, in one run.

Starts its own Xvfb (1920x1080x24) with openbox, the built quillo-desktop with a HOME of its own
(copy image on, the offline copy and the watermark off), and then, in alternating rounds, measures
the wall time from the start of the trigger (`xdotool key` of the shortcut for Quillo, the peer's
command line for the others) until another client sees image/png among the clipboard's targets.
The rounds run on a dark screen first, then on a screen full of text. For each screen it reports
the median, p95 and max of each tool, the ratios Quillo / peer, and Quillo's own split of every
round (press to request, request to pixels, pixels to exit, exit to clipboard, and whether the
program was prewarmed or started for the capture) from its diagnostic lines: the medians, and
each slow round in full. The tools take turns in an order that rotates every round; the split is
read from the round's diagnostic line whenever it comes (the PNG may be offered before the
program's exit is seen); the sizes compare the PNGs of one screen; the peers share one session
bus of the bench's own, and every process the bench started (buses included) ends with it. Not a
test: run it by hand.

    bench/shortcut_to_clipboard.py [--build build] [--rounds 30] [--screens dark,text]

flameshot, scrot, xclip and ImageMagick (for the text screen) come from Debian (installed here with
apt-get when missing).
"""
import argparse, os, re, shutil, statistics, subprocess, sys, tempfile, time

from bench_x11 import show_text_screen, start_desktop, start_xvfb, stop_all


def ensure_peers():
    tools = {"flameshot": "flameshot", "scrot": "scrot", "xclip": "xclip", "xdotool": "xdotool", "openbox": "openbox",
             "display": "imagemagick"}
    missing = sorted({pkg for cmd, pkg in tools.items() if not shutil.which(cmd)})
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


def start_bus(env, procs):
    """A session bus for the peers (flameshot asks for one and would start its own, which stays);
    gives its address."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    bus.own_group = True
    procs.append(bus)
    return bus.stdout.readline().decode().strip()


def until_png(env, start, limit=30):
    while time.perf_counter() - start < limit:
        if clipboard_has_png(env):
            return (time.perf_counter() - start) * 1000
        time.sleep(0.002)
    raise RuntimeError("no PNG reached the clipboard")


SPLIT = ("press to request", "request to pixels", "pixels to exit", "exit to clipboard")
LINE = re.compile(r"\[(\d+)\] Quillo screenshot: helper (prewarmed|started for capture) \((\d+)ms before request\), "
                  r"exited (\d+)ms after request(?:, pixels ([\d.]+)ms after request)?")


def split_of(line, pressed_ms, clipboard_ms):
    """The steps of one round from its diagnostic line; pressed_ms is the press in Unix ms. A program
    started for the capture starts within press to request; a prewarmed one was waiting already."""
    m = LINE.search(line)
    if not m:
        return None
    logged, after = int(m.group(1)), int(m.group(4))
    requested = logged - after
    pixels = float(m.group(5)) if m.group(5) else float("nan")
    return {"prewarmed": m.group(2) == "prewarmed", "press to request": requested - pressed_ms,
            "request to pixels": pixels, "pixels to exit": after - pixels,
            "exit to clipboard": pressed_ms + clipboard_ms - logged}


def p95(values):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, round(0.95 * len(v)) - 1))]


def report(screen, times, splits):
    print(f"\n{screen} screen: key press (or command start) to image/png on the clipboard, "
          f"{len(times['quillo-desktop'])} rounds, 1920x1080:")
    print(f"  {'':28s} {'median':>8s} {'p95':>8s} {'max':>8s}   (ms)")
    for name, v in times.items():
        print(f"  {name:28s} {statistics.median(v):8.1f} {p95(v):8.1f} {max(v):8.1f}")
    q = statistics.median(times["quillo-desktop"])
    for name in list(times)[1:]:
        print(f"  quillo / {name:21s} {q / statistics.median(times[name]):8.2f}")
    qv = times["quillo-desktop"]
    print(f"  quillo p95 / its median       {p95(qv) / q:8.2f}")
    known = [s for s in splits if s]
    if known:
        warm = sum(1 for s in known if s["prewarmed"])
        print(f"  quillo's split, medians ({warm} of {len(known)} rounds on a prewarmed program): " + ", ".join(
            f"{k} {statistics.median(s[k] for s in known):.1f}" for k in SPLIT))
    slow = [(t, s) for t, s in zip(qv, splits) if t > 1.5 * q]
    for t, s in slow:
        parts = (("prewarmed, " if s["prewarmed"] else "started for capture, ") +
                 ", ".join(f"{k} {s[k]:.0f}" for k in SPLIT)) if s else "no diagnostic line"
        print(f"  slow round {t:.0f} ms: {parts}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--screens", default="dark,text", help="comma-separated: dark, text")
    ap.add_argument("--log", help="keep quillo-desktop's diagnostic lines in this file")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    ensure_peers()
    work = tempfile.mkdtemp(prefix="quillo-clip-bench-")
    procs = []
    try:
        display = start_xvfb(1920, 1080, procs)
        env, home, log = start_desktop(build, work, display, procs, copy_image=True)
        peer_env = dict(env, DBUS_SESSION_BUS_ADDRESS=start_bus(env, procs))
        time.sleep(6)

        def quillo():
            pressed = time.time() * 1000
            start = time.perf_counter()
            subprocess.run(["xdotool", "key", "ctrl+shift+3"], env=env, check=True)
            return until_png(env, start), pressed

        def flameshot():
            start = time.perf_counter()
            p = subprocess.Popen(["flameshot", "full", "--clipboard"], env=peer_env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
            p.own_group = True
            procs.append(p)
            return until_png(env, start), None

        def scrot():
            shot = os.path.join(work, "scrot.png")
            start = time.perf_counter()
            subprocess.run(["scrot", "-o", shot], env=env, check=True)
            p = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", shot], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            return until_png(env, start), None

        tools = {"quillo-desktop": quillo, "flameshot full --clipboard": flameshot, "scrot + xclip": scrot}

        def new_lines():
            log.flush()
            log.seek(0, os.SEEK_END)
            end = log.tell()
            log.seek(new_lines.at)
            text = log.read(end - new_lines.at)
            new_lines.at = end
            return text
        new_lines.at = 0

        def round_line(text, limit=3):
            """The round's diagnostic line: in text, or written within limit seconds after it."""
            deadline = time.time() + limit
            while True:
                lines = [l for l in text.splitlines() if LINE.search(l)]
                if lines or time.time() > deadline:
                    return lines[-1] if lines else None
                time.sleep(0.02)
                text += new_lines()

        def png_sizes():
            """Quillo's PNG as the clipboard serves it and scrot's file, both of the screen shown now."""
            clear_clipboard(env)
            new_lines()
            quillo()
            round_line(new_lines())
            served = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout
            shot = os.path.join(work, "scrot-size.png")
            subprocess.run(["scrot", "-o", shot], env=env, check=True)
            return len(served), os.path.getsize(shot)

        for screen in a.screens.split(","):
            viewer = show_text_screen(env, work, procs) if screen == "text" else None
            for name, fn in tools.items():  # one warm-up each
                clear_clipboard(env)
                fn()
            times = {name: [] for name in tools}
            splits = []
            names = list(tools)
            for r in range(a.rounds):
                # A rotating order: no tool always runs right after another one.
                for name in names[r % len(names):] + names[:r % len(names)]:
                    clear_clipboard(env)
                    if name == "quillo-desktop":
                        new_lines()
                    took, pressed = tools[name]()
                    times[name].append(took)
                    if pressed is not None:
                        line = round_line(new_lines())
                        splits.append(split_of(line, pressed, took) if line else None)
            report(screen, times, splits)
            quillo_bytes, scrot_bytes = png_sizes()
            print(f"  PNG of this screen: quillo {quillo_bytes / 1024:.0f} KiB (as the clipboard serves it), "
                  f"scrot {scrot_bytes / 1024:.0f} KiB, quillo / scrot {quillo_bytes / scrot_bytes:.3f}")
            if viewer:
                viewer.terminate()
                viewer.wait(timeout=5)
                procs.remove(viewer)
                subprocess.run(["xsetroot", "-solid", "#1e1e1e"], env=env, stderr=subprocess.DEVNULL)

        if a.log:
            log.seek(0)
            with open(a.log, "w") as f:
                f.write(log.read())
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
