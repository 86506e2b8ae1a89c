#!/usr/bin/env python3
"""Start of the capture program: `quillo-capture help` from the start of its parent to the parent's
exit, the built program against earlier builds in the same run, and the libraries each one loads.

Every road but the prewarmed shortcut pays this start before its capture (the region picker, the
window list, text recognition, each tray menu capture). The program runs under the test parent
installed as quillo-desktop in a temporary application folder (the caller check), as the desktop
program runs it; each earlier build gets a folder of its own with that parent. The programs take
turns, in a rotating order, so that the load of a shared machine falls on all of them alike.
Reported per program: the median and p95 wall time, the CPU time (user + system of the parent and
the program), the libraries it loads (ldd) and its NEEDED entries, then each as a ratio of the
first earlier build. Not a test: run it by hand.

    bench/capture_start.py [--build build] [--rounds 200] --before NAME=DIR [--before NAME=DIR ...]

DIR holds an earlier build's quillo-capture and quillo-capture-media.so (its build/app folder).
"""
import argparse, os, re, resource, shutil, statistics, subprocess, sys, tempfile, time

from bench_x11 import install_app, install_earlier, machine


def timed(cmd):
    """Wall ms of one run of cmd to its end; fails unless it exits 0."""
    start = time.perf_counter()
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = (time.perf_counter() - start) * 1000
    if r.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {r.stderr.decode(errors='replace').strip()}")
    return wall


def children_cpu_ms():
    """CPU ms of every child reaped so far (the parent reaps the program, so both count)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000


def libraries(program):
    loaded = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    needed = subprocess.run(["readelf", "--dynamic", "--wide", program], capture_output=True, text=True).stdout
    return len([l for l in loaded.splitlines() if l.strip()]), len(re.findall(r"\(NEEDED\)", needed))


def p95(values):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, round(0.95 * len(v)) - 1))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--before", action="append", default=[], help="NAME=DIR of an earlier build's app folder")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quillo-start-bench-")
    try:
        programs = {"built": install_app(build, os.path.join(work, "built"), "quillo-capture")}
        for spec in a.before:
            name, _, folder = spec.partition("=")
            programs[name] = install_earlier(build, os.path.join(work, name), os.path.abspath(folder))
        names = list(programs)
        for name in names:  # one warm-up each (page cache)
            timed(programs[name] + ["help"])
        wall = {n: [] for n in names}
        cpu = {n: [] for n in names}
        for r in range(a.rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                before = children_cpu_ms()
                wall[name].append(timed(programs[name] + ["help"]))
                cpu[name].append(children_cpu_ms() - before)
        print(f"quillo-capture help under its parent, {a.rounds} rounds; machine: {machine()} "
              f"({len(os.sched_getaffinity(0))} usable, load {os.getloadavg()[0]:.1f})")
        print(f"  {'':10s} {'median ms':>10s} {'p95 ms':>8s} {'CPU ms':>8s} {'loaded':>7s} {'NEEDED':>7s}")
        for name in names:
            loaded, needed = libraries(programs[name][1])
            print(f"  {name:10s} {statistics.median(wall[name]):10.2f} {p95(wall[name]):8.2f} "
                  f"{statistics.median(cpu[name]):8.2f} {loaded:7d} {needed:7d}")
        if len(names) > 1:
            peer = names[1]
            for name in names:
                if name == peer:
                    continue
                print(f"  {name} / {peer}: wall {statistics.median(wall[name]) / statistics.median(wall[peer]):.2f}x, "
                      f"p95 {p95(wall[name]) / p95(wall[peer]):.2f}x, "
                      f"CPU {statistics.median(cpu[name]) / max(statistics.median(cpu[peer]), 1e-9):.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
