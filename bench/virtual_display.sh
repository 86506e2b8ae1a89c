# Sourced by the bench scripts: without a DISPLAY, starts Xvfb on a free display (1920 x 1080),
# exports DISPLAY and sets xvfb_pid so the script's clean-up can stop it by its process id.
xvfb_pid=""
start_virtual_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local n display=""
  for n in $(seq 150 199); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "no free X display between :150 and :199" >&2; return 1; }
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  export DISPLAY="$display"
}
