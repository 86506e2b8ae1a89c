#!/usr/bin/env python3
"""Full-display PNG capture: quillo-screenshot against scrot, maim and `import -window root`.

Starts its own Xvfb (1920x1080x24) showing a text-heavy picture on the root window, runs each
tool as a whole process in turn (alternating, several rounds) and reports the median wall time,
the PNG size and both as ratios against the fastest peer. Not a test: run it by hand.

    bench/screenshot_vs_peers.py [--build build] [--rounds 15]

The peers and the picture come from Debian's scrot, maim and imagemagick packages (not project
dependencies: apt-get install scrot maim imagemagick before a run).

quillo-screenshot runs under the test parent installed as quillo-desktop in a temporary
application folder (the caller check); when that build's entry does not offer the screenshot
service yet, the capture test helper capture_screenshot_runner (the same capture code and
command line, without caller check and lock) stands in, and the report says so.
"""
import argparse, os, shutil, statistics, subprocess, sys, tempfile, time

from bench_x11 import install_app, show_text_screen, start_xvfb, stop_all

def run(cmd, env, timeout=30):
    return subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

def timed(cmd, env):
    t = time.perf_counter()
    r = run(cmd, env)
    dt = (time.perf_counter() - t) * 1000
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {r.stderr.decode(errors='replace').strip()}")
    return dt

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--rounds", type=int, default=15)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quillo-shot-bench-")
    procs = []
    try:
        env = dict(os.environ, DISPLAY=start_xvfb(1920, 1080, procs))

        show_text_screen(env, work, procs)

        # quillo-screenshot under the test parent, or the stand-in.
        out = os.path.join(work, "quillo.png")
        args = ["screenshot", "--output", out, "--display", "0", "--no-watermark", "--stdout-json"]
        quillo = install_app(build, work, "quillo-screenshot") + args
        probe = run(quillo, env)
        label = "quillo-screenshot"
        if probe.returncode != 0:
            quillo = [os.path.join(build, "QuilloCapture", "capture_screenshot_runner")] + args
            label = "quillo-screenshot (stand-in: capture_screenshot_runner; entry not wired: " + \
                    probe.stderr.decode(errors="replace").strip()[:80] + ")"
        tools = {
            "quillo": (quillo, out),
            "scrot": (["scrot", "-o", os.path.join(work, "scrot.png")], os.path.join(work, "scrot.png")),
            "maim": (["maim", os.path.join(work, "maim.png")], os.path.join(work, "maim.png")),
            "import": (["import", "-window", "root", os.path.join(work, "import.png")], os.path.join(work, "import.png")),
        }
        times = {k: [] for k in tools}
        for k, (cmd, _) in tools.items():  # one warm-up each
            timed(cmd, env)
        for _ in range(a.rounds):
            for k, (cmd, _) in tools.items():
                times[k].append(timed(cmd, env))
        med = {k: statistics.median(v) for k, v in times.items()}
        size = {k: os.path.getsize(p) for k, (_, p) in tools.items()}
        peers = [k for k in tools if k != "quillo"]
        fastest = min(peers, key=lambda k: med[k])
        print(f"{label}\n1920x1080 text-heavy display, {a.rounds} rounds, median wall time per whole process\n")
        print(f"{'tool':10} {'median ms':>10} {'PNG bytes':>10} {'time vs quillo':>15} {'size vs quillo':>15}")
        for k in tools:
            print(f"{k:10} {med[k]:10.1f} {size[k]:10d} {med[k] / med['quillo']:14.2f}x {size[k] / size['quillo']:14.3f}")
        print(f"\nfastest peer: {fastest}; quillo is {med[fastest] / med['quillo']:.2f}x as fast, "
              f"its PNG {100.0 * (size['quillo'] / size[fastest] - 1):+.1f}% in size")
        # The same capture while one of the application's own windows is on the screen: it is left
        # out by composing the other windows on the server, which the plain capture does not need.
        own = subprocess.Popen([os.path.join(build, "QuilloCapture", "capture_pattern_window"), "--geometry",
                                "640x400+200+150", "--color", "00ff00", "--class", "app.quillo.desktop:Quillo",
                                "--title", "Quillo", "--no-pid"], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(own)
        own.stdout.readline()  # its id, once it is painted
        composed = [timed(quillo, env) for _ in range(max(5, a.rounds // 2))]
        own.stdin.close()
        print(f"with an own window left out (composition): {statistics.median(composed):.1f} ms median, "
              f"{statistics.median(composed) - med['quillo']:+.1f} ms against the plain capture")
        # Where one capture's time goes, inside the process (medians of several runs).
        import json
        parts = {}
        for _ in range(7):
            bd = run([os.path.join(build, "QuilloCapture", "capture_screenshot_runner"), "--breakdown",
                      os.path.join(work, "breakdown.png")], env)
            for k, v in json.loads(bd.stdout.decode()).items():
                parts.setdefault(k, []).append(v)
        # The program's own start and exit under its parent (it prints its help and ends).
        helped = install_app(build, work, "quillo-screenshot") + ["--help"]
        start = [timed(helped, env) for _ in range(15)]
        print("in-process breakdown (median ms):",
              ", ".join(f"{k} {statistics.median(v):.1f}" for k, v in parts.items()),
              f"; quillo-screenshot started, showing its help and ended, with its parent: {statistics.median(start):.1f}")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    sys.exit(main())
