#!/usr/bin/env bash
# Command round trips through the real shell: runs <build>/bench/command_roundtrip, starting
# Xvfb when there is no DISPLAY (and stopping it by its process id).
#
#   bench/command_roundtrip.sh [build folder] [trips] [MiB] [repetitions]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
program="$build/bench/command_roundtrip"
[ -x "$program" ] || { echo "command_roundtrip.sh: $program is not built (ninja -C $build command_roundtrip)" >&2; exit 1; }
. "$here/virtual_display.sh"
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
start_virtual_display
export GDK_BACKEND=x11
timeout 600 "$program" "${2:-500}" "${3:-16}" "${4:-3}"
