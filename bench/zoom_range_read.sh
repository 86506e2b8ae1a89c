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
. "$here/virtual_display.sh"
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
start_virtual_display
export GDK_BACKEND=x11
timeout 600 "$program" "${2:-200}" "${3:-3}"
