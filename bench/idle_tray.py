#!/usr/bin/env python3
"""The idle tray program: CPU time and memory of quillo-desktop while nothing happens, against
flameshot idling in the same tray in the same run.

For each program (the built one, and earlier builds given with --before) it starts its own Xvfb
(1920x1080x24) with openbox and an XEmbed tray (trayer), flameshot in the tray and quillo-desktop
with a HOME of its own, touches nothing, and reads /proc from 60 s to 120 s after the start: the
CPU seconds (user + system) per minute of every process of each program (quillo-desktop and its
WebKit processes; flameshot), and the proportional set size (PSS) of each at both times. The
buses the sessions start are counted apart. Then each program's sums as ratios of flameshot's
from its own run. Not a test: run it by hand.

    bench/idle_tray.py [--build build] [--before NAME=DIR ...] [--start 60] [--end 120]

DIR holds an earlier build's quillo-desktop (its build/app folder). flameshot and trayer come from
Debian (installed here with apt-get when missing).
"""
import argparse, os, shutil, subprocess, sys, tempfile, time

from bench_x11 import processes, start_desktop, start_xvfb, stop_all

TICK = os.sysconf("SC_CLK_TCK")


def ensure_peers():
    tools = {"flameshot": "flameshot", "trayer": "trayer", "openbox": "openbox"}
    missing = sorted({pkg for cmd, pkg in tools.items() if not shutil.which(cmd)})
    if missing:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], check=True,
                       stdout=subprocess.DEVNULL)


def group_processes(pgid):
    """pid -> (name, cpu seconds) of every live process in the group."""
    return {pid: (name, (int(fields[11]) + int(fields[12])) / TICK)
            for pid, (name, fields) in processes().items() if int(fields[2]) == pgid and fields[0] != "Z"}


def pss_mib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def is_bus(name):
    return name.startswith(("dbus-", "at-spi")) or name == "dbus-run-sessio"


def sample(groups):
    """{program: {pid: (name, cpu s, pss MiB)}} now."""
    return {prog: {pid: (name, cpu, pss_mib(pid)) for pid, (name, cpu) in group_processes(pgid).items()}
            for prog, pgid in groups.items()}


def measure(program, build, work, start_s, end_s):
    procs = []
    try:
        display = start_xvfb(1920, 1080, procs)
        env, home, log = start_desktop(build, work, display, procs, copy_image=True, program=program)
        started = time.monotonic()
        procs.append(subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request"],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        peer = subprocess.Popen(["dbus-run-session", "--", "flameshot"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        peer.own_group = True
        procs.append(peer)
        desktop = next(p for p in procs if getattr(p, "own_group", False))
        groups = {"quillo": desktop.pid, "flameshot": peer.pid}
        time.sleep(max(0.0, start_s - (time.monotonic() - started)))
        first = sample(groups)
        t0 = time.monotonic()
        time.sleep(max(0.0, end_s - (time.monotonic() - started)))
        last = sample(groups)
        minutes = (time.monotonic() - t0) / 60
        return first, last, minutes
    finally:
        stop_all(procs)


def report(label, first, last, minutes):
    print(f"\n{label}: {minutes * 60:.0f} s measured")
    print(f"  {'program':10s} {'process':18s} {'CPU s/min':>10s} {'PSS MiB then':>13s} {'PSS MiB now':>12s}")
    sums = {}
    for prog in last:
        cpu = pss0 = pss1 = bus_cpu = 0.0
        for pid, (name, c1, p1) in sorted(last[prog].items()):
            c0 = first[prog].get(pid, (name, 0.0, 0.0))[1]
            p0 = first[prog].get(pid, (name, 0.0, 0.0))[2]
            rate = (c1 - c0) / minutes
            print(f"  {prog:10s} {name:18s} {rate:10.3f} {p0:13.1f} {p1:12.1f}" + ("  (bus)" if is_bus(name) else ""))
            if is_bus(name):
                bus_cpu += rate
            else:
                cpu, pss0, pss1 = cpu + rate, pss0 + p0, pss1 + p1
        sums[prog] = (cpu, pss0, pss1, bus_cpu)
        print(f"  {prog:10s} {'sum (no buses)':18s} {cpu:10.3f} {pss0:13.1f} {pss1:12.1f}   buses {bus_cpu:.3f} CPU s/min")
    q, f = sums["quillo"], sums["flameshot"]
    # Under one clock tick a minute the peer's CPU reads 0: the ratio is then not given.
    cpu_ratio = f"{q[0] / f[0]:.2f}x" if f[0] > 0 else f"- (flameshot under {1 / TICK:.2f} s)"
    print(f"  quillo / flameshot: CPU {cpu_ratio}, PSS {q[2] / max(f[2], 1e-6):.2f}x")
    return sums


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--before", action="append", default=[], help="NAME=DIR of an earlier build's app folder")
    ap.add_argument("--start", type=float, default=60)
    ap.add_argument("--end", type=float, default=120)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    ensure_peers()
    programs = [(spec.partition("=")[0], os.path.join(os.path.abspath(spec.partition("=")[2]), "quillo-desktop"))
                for spec in a.before] + [("built", os.path.join(build, "app", "quillo-desktop"))]
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; quillo-desktop and flameshot idle from "
          f"{a.start:g} s to {a.end:g} s after their start")
    results = {}
    for name, program in programs:
        work = tempfile.mkdtemp(prefix="quillo-idle-bench-")
        try:
            results[name] = report(name, *measure(program, build, work, a.start, a.end))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if len(results) > 1:
        print()
        for name, sums in results.items():
            cpu, _, pss1, _ = sums["quillo"]
            peer = sums["flameshot"][0]
            print(f"  {name:10s} quillo-desktop CPU {cpu:.3f} s/min (flameshot beside it {peer:.3f}), PSS {pss1:.0f} MiB")


if __name__ == "__main__":
    sys.exit(main())
