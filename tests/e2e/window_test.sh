#!/usr/bin/env bash
# The desktop window on a virtual display (run under xvfb-run): the window
# "main" appears with its title, size, minimum size and role; closing it only
# hides it; a termination request ends the program cleanly; "--minimized"
# keeps the window hidden.
set -euo pipefail
BIN=$1
TITLE="Velmorant Rozor - Personal Memory Engine"
T=$(mktemp -d)
PID=""
WM=""
cleanup() {
  [ -n "$PID" ] && kill -9 "$PID" 2>/dev/null || true
  [ -n "$WM" ] && kill "$WM" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T/home" && mkdir -m 700 "$T/run"
export VELMORANT_CONFIG_DIR="$T/base" XDG_RUNTIME_DIR="$T/run" HOME="$T/home" TMPDIR="$T"
export XDG_CONFIG_HOME="$T/home/.config" XDG_DATA_HOME="$T/home/.local/share" XDG_CACHE_HOME="$T/home/.cache"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

checks=0
fail() { echo "FAIL: $*"; [ -f "$T/out" ] && sed 's/^/  program: /' "$T/out"; echo "$checks passed, 1 failed"; exit 1; }
pass() { checks=$((checks + 1)); echo "ok: $*"; }
visible_window() { xdotool search --onlyvisible --name "^${TITLE}\$" 2>/dev/null | head -1 || true; }
wait_for() {  # wait_for <seconds> <command...>: until the command prints something
  local limit=$(( $1 * 4 )); shift
  for _ in $(seq 1 "$limit"); do
    local got; got=$("$@")
    if [ -n "$got" ]; then echo "$got"; return 0; fi
    sleep 0.25
  done
  return 1
}
running() { kill -0 "$PID" 2>/dev/null && echo yes || true; }
hidden() { [ -z "$(visible_window)" ] && echo yes || true; }

# A window manager, so that a close request goes the way a user's does.
openbox --sm-disable >/dev/null 2>&1 &
WM=$!
sleep 1

"$BIN" >"$T/out" 2>&1 &
PID=$!
W=$(wait_for 60 visible_window) || fail "no visible window titled \"$TITLE\""
pass "window \"$TITLE\" shown"
info=$(xwininfo -id "$W")
width=$(awk '/Width:/ {print $2}' <<<"$info")
height=$(awk '/Height:/ {print $2}' <<<"$info")
[ "$width" = 1200 ] && [ "$height" = 800 ] || fail "window is ${width}x${height}, not 1200x800"
pass "1200 x 800"
xprop -id "$W" WM_NORMAL_HINTS | grep -q "program specified minimum size: 960 by 720" || fail "no 960 x 720 minimum"
pass "minimum 960 x 720"
xprop -id "$W" WM_WINDOW_ROLE | grep -q '"main"' || fail "window role is not main"
pass "role main"

# First-run setup in the window: each "Browse" opens the GTK folder chooser
# over the window, and the folder chosen there fills its field. The page is
# driven from the keyboard and the chooser through its own location field,
# as a user would; the engine then starts on the two chosen folders.
mkdir -p "$T/picked/db" "$T/picked/files"
chooser() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true; }
choose_folder() {  # choose_folder <chooser title> <folder>
  local D
  D=$(wait_for 30 chooser "$1") || fail "\"Browse\" opened no GTK chooser titled \"$1\""
  # It opens on "Recent", which has no location to type into: Home first,
  # then the folder typed into the location field and Enter to select it.
  xdotool windowactivate --sync "$D" key --clearmodifiers alt+Home
  sleep 0.5
  xdotool key ctrl+l
  sleep 0.5
  xdotool type --delay 20 "$2/"
  sleep 0.5
  xdotool key Return
  wait_for 10 gone "$1" >/dev/null || fail "the chooser \"$1\" did not close"
}
gone() { [ -z "$(chooser "$1")" ] && echo yes || true; }
# The setup screen is up once the page's primary-blue button (#4fc3f7, the
# welcome step's "Continue") is drawn in the window.
setup_shown() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$W")"
  ffmpeg -loglevel error -f x11grab -video_size "${WIDTH}x${HEIGHT}" -i "$DISPLAY+$X,$Y" -frames:v 1 \
    -f rawvideo -pix_fmt rgb24 - 2>/dev/null | python3 -c '
import sys
d = sys.stdin.buffer.read()
i = d.find(b"\x4f\xc3\xf7")
while i >= 0 and i % 3:
    i = d.find(b"\x4f\xc3\xf7", i + 1)
print("yes" if i >= 0 else "")'
}
wait_for 60 setup_shown >/dev/null || fail "the setup screen never appeared in the window"
xdotool windowactivate --sync "$W"
xdotool key Tab Return  # "Continue"
sleep 2
xdotool key Tab Tab Return  # the database folder's "Browse"
choose_folder "Choose the database folder" "$T/picked/db"
pass "\"Browse\" opens the GTK folder chooser in the window"
xdotool windowactivate --sync "$W"
xdotool key Tab Tab Return  # the files folder's "Browse"
choose_folder "Choose the files folder to watch" "$T/picked/files"
xdotool windowactivate --sync "$W"
xdotool key Tab Return  # "Save & Initialize Engine", enabled once both fields are filled
started_on_chosen() { [ -s "$T/picked/db/memory.db" ] && [ -f "$T/picked/files/profile.md" ] && echo yes || true; }
wait_for 60 started_on_chosen >/dev/null || fail "the folders chosen in the GTK chooser did not reach the fields"
pass "the chosen folders fill the fields and the engine starts on them"

wmctrl -i -c "$W"
wait_for 10 hidden >/dev/null || fail "the close button did not hide the window"
sleep 0.5
[ -n "$(running)" ] || fail "closing the window ended the program"
pass "close hides the window and the program keeps running"

kill -TERM "$PID"
rc=0; wait "$PID" || rc=$?
PID=""
[ "$rc" = 0 ] || fail "exit code $rc after a termination request"
grep -qx "\[Velmorant\] Application shutting down." "$T/out" || fail "no shutdown line"
pass "termination ends the program with the shutdown line"

"$BIN" --minimized >"$T/out" 2>&1 &
PID=$!
# Up once it holds the single-instance lock (seen in /proc/locks, without
# touching the lock); then give it the time a window would need to appear.
lock_held() {
  local f="$XDG_RUNTIME_DIR/com.projectvelmorant.app.lock"
  [ -e "$f" ] && grep -q ":$(stat -c %i "$f") " /proc/locks && echo yes || true
}
wait_for 60 lock_held >/dev/null || fail "--minimized launch did not start"
sleep 5
[ -n "$(running)" ] || fail "--minimized launch ended"
[ -z "$(visible_window)" ] || fail "--minimized showed the window"
pass "--minimized keeps the window hidden"
kill -TERM "$PID"
wait "$PID" || true
PID=""

echo "$checks passed, 0 failed"
