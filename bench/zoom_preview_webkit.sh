#!/usr/bin/env bash
# The zoom editor's preview frame rate in WebKitGTK against a <video> element playing the same
# file in the same web view: makes a 1920 x 1080, 60 fps take laid out as the capture program
# writes it (with one zoom block in its edit.json), then runs <build>/bench/zoom_preview_webkit,
# starting Xvfb when there is no DISPLAY (and stopping it by its process id).
#
#   bench/zoom_preview_webkit.sh [build folder] [seconds measured] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
seconds="${2:-10}"
runs="${3:-2}"
# QUILLO_BENCH_PROGRAM runs another build of the harness (an earlier version of the pages, say).
program="${QUILLO_BENCH_PROGRAM:-$build/bench/zoom_preview_webkit}"
[ -x "$program" ] || { echo "zoom_preview_webkit.sh: $program is not built (ninja -C $build zoom_preview_webkit)" >&2; exit 1; }
work="$(mktemp -d /tmp/quillo-bench-preview-XXXXXX)"
. "$here/virtual_display.sh"
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

take="$work/take"
mkdir -p "$take/segments/video"
total=$((seconds * runs + 8))
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=60:duration=$total" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 60 -f hls -hls_time 1 -hls_playlist_type vod \
  -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 \
  -hls_segment_filename "$take/segments/video/segment_%03d.m4s" "$take/segments/video/playlist.m3u8"
mkdir -p "$work/peer"
ffmpeg -v error -i "$take/segments/video/playlist.m3u8" -c copy -movflags +faststart "$work/peer/peer.mp4"
cat > "$take/edit.json" <<JSON
{"version":1,"zoomBlocks":[{"id":"zs_bench_1","source":"manual","startMs":1000,"endMs":$(((total - 1) * 1000)),"scale":2,"cx":0.4,"cy":0.45}],"cuts":[],"effectSettings":{}}
JSON

start_virtual_display
export GDK_BACKEND=x11
timeout $((seconds * runs * 4 + 300)) "$program" "$take" "$work/peer/peer.mp4" "$seconds" "$runs"
