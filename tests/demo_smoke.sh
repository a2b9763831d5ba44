#!/usr/bin/env bash
# Runs the program on a copy of the demo station without a display, waits for
# the end of its start-up in the general log, stops it as a service manager
# would and checks that it ended in order.
set -euo pipefail
pxr="$1"
demo="$2"
# The third argument, when given: the demo's configuration database, which
# the build makes from its SQL text.
database="${3:-}"
work="$(mktemp -d /tmp/pxr_smoke_XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The station files, not the builder of the database.
tar -C "$demo" --exclude="*.cpp" -cf - . | tar -C "$work" -xf -
[ -z "$database" ] || cp "$database" "$work/config/"
cd "$work"
QT_QPA_PLATFORM=offscreen "$pxr" >"$work/stdout.txt" 2>&1 &
pid=$!
# Start-up takes well under a second; the bound only keeps a hung program from
# holding the test run.
for _ in $(seq 1 300); do
  if grep -q "PXR initial Active " cs_log.txt 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "program ended during start-up"; cat "$work/stdout.txt"; exit 1
  fi
  sleep 0.1
done
grep -q "^[0-3][0-9]\.[01][0-9]\.[0-9]\{4\} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]  Start " cs_log.txt
grep -q "PXR initial Active " cs_log.txt
if [ -n "$database" ] && grep -q "Database not connected" cs_log.txt; then
  echo "configuration database not connected"; cat cs_log.txt; kill -TERM "$pid"; exit 1
fi
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
cat "$work/stdout.txt"
[ "$rc" -eq 0 ] || { echo "exit code $rc"; exit 1; }
# A beep without a display rings only a terminal: the output sent into a
# file holds no bell bytes.
if grep -q $'\a' "$work/stdout.txt"; then echo "bell bytes in the redirected output"; exit 1; fi
grep -q "Normal Shutdown" cs_log.txt
[ "$(tr -d '\r\n' < rest_cnt.txt)" = "1" ]
echo "demo started and stopped in order"
