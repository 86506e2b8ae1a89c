#!/usr/bin/env bash
# Reading a take into a page through the range command against a plain fetch from a loopback
# static server: runs <build>/bench/zoom_range_read, starting Xvfb when there is no DISPLAY (and
# stopping it by its process id).
#
#   bench/zoom_range_read.sh [build folder] [MiB] [repetitions]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
program="$build/bench/zoom_range_read"
[ -x "$program" ] || { echo "zoom_range_read.sh: $program is not built (ninja -C $build zoom_range_read)" >&2; exit 1; }
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 150 199); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  export DISPLAY="$display"
fi
export GDK_BACKEND=x11
timeout 600 "$program" "${2:-200}" "${3:-3}"
