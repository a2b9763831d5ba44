#!/usr/bin/env bash
# Runs a test binary on an X server of its own with no window manager, where
# nothing but the program itself moves the keyboard between its windows:
# Xvfb on a free display, the program on Qt's X11 platform. Where no X
# server can be started the test is skipped (exit code 77).
set -uo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: skipped"
  exit 77
fi
fd_file="$(mktemp)"
# -displayfd: the server picks a free display and writes its number once it
# takes connections.
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$fd_file"' EXIT
display=""
for _ in $(seq 1 100); do
  display="$(head -n1 "$fd_file" 2>/dev/null)"
  [ -n "$display" ] && break
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "no X server could be started: skipped"
  exit 77
fi
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
unset PXR_TEST_SCREEN
"$@"
