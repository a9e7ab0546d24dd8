#!/usr/bin/env bash
# Runs a command on a display of its own: a private Xvfb on a free display number (-displayfd, so
# parallel runs never race for one), with what WebKitGTK needs there, then stops it.
set -uo pipefail
dir=$(mktemp -d)
mkdir -m 700 "$dir/run"
# -noreset: the server would otherwise reset whenever its last client leaves, and a client that
# connects during the reset (the program after a probe, a web process after its program) is
# turned away with "cannot open display".
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 1 600); do
  [[ -s "$dir/display" ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s "$dir/display" ]]; then
  echo "with_display: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$dir/display")"
unset WAYLAND_DISPLAY
# X11 only, software drawing, no accessibility or settings bus, GTK's own file chooser, and the
# user's folders inside the run's own.
export GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export GTK_USE_PORTAL=0 GSETTINGS_BACKEND=memory XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
# What the system libraries keep until the process ends is theirs, not a leak of ours.
export LSAN_OPTIONS="suppressions=$(dirname "${BASH_SOURCE[0]}")/display_libraries.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$@"
