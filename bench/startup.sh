#!/usr/bin/env bash
# Start-up time of quillo-desktop: from process start to the first script of the main window's
# page, against a bare WebKitGTK window measured in the same run.
#
#   bench/startup.sh [build folder] [runs]
#
# Measures the program as shipped (<build>/app/quillo-desktop, with the real pages): the shell
# notes the first call each page makes, and the main page's shell makes one as soon as its
# start-up has run. Without a DISPLAY it starts Xvfb and openbox and stops them again by their
# process ids.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
runs="${2:-5}"
program="$build/app/quillo-desktop"
[ -x "$program" ] || { echo "startup.sh: $program is not built (ninja -C $build quillo-desktop)" >&2; exit 1; }

work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  export DISPLAY="$display"
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  sleep 0.5
fi

peer="$work/startup-peer"
cc -O2 -o "$peer" "$here/startup_peer.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

python3 - "$program" "$peer" "$runs" "$work" <<'PY'
import os, statistics, subprocess, sys, time, selectors

program, peer, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def web_processes():
    out = subprocess.run(["pgrep", "-f", "WebKit(Web|Network)Process"], capture_output=True, text=True).stdout
    return set(out.split())

# The web and network processes of a run outlive its program for a moment; the next run starts
# once they are gone, so that neither program is measured beside the last one's leftovers.
def settle(before, limit=5.0):
    deadline = time.monotonic() + limit
    while web_processes() - before and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)

def measure(cmd, marker, home):
    before = web_processes()
    env = dict(os.environ)
    os.makedirs(home, exist_ok=True)
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_STATE_HOME=os.path.join(home, "state"))
    start = time.monotonic()
    p = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
    sel = selectors.DefaultSelector()
    sel.register(p.stderr, selectors.EVENT_READ)
    buf = b""
    elapsed = None
    deadline = start + 60
    while time.monotonic() < deadline:
        if not sel.select(timeout=0.5):
            continue
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            break
        buf += chunk
        if marker in buf:
            elapsed = (time.monotonic() - start) * 1000
            break
    p.terminate()
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    settle(before)
    if elapsed is None:
        sys.exit(f"startup.sh: {cmd[0]} never reported its first script")
    return elapsed

ours, bare = [], []
for i in range(runs):
    # A fresh HOME each run: no web cache or local storage carried over.
    ours.append(measure([program], b"first page call window=main", os.path.join(work, f"ours{i}")))
    bare.append(measure([peer], b"peer: first script ran", os.path.join(work, f"bare{i}")))

mo, mb = statistics.median(ours), statistics.median(bare)
print(f"runs: {runs}")
print(f"quillo-desktop, process start to the main page's first script: median {mo:.0f} ms "
      f"(min {min(ours):.0f}, max {max(ours):.0f})")
print(f"bare WebKitGTK window, same measure:                          median {mb:.0f} ms "
      f"(min {min(bare):.0f}, max {max(bare):.0f})")
print(f"ratio quillo-desktop / bare WebKitGTK: {mo / mb:.2f}")
PY
