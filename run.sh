#!/usr/bin/env bash
# Builds the concentrator and runs it. Without an argument it runs on a
# working copy of the bundled demo station under build/; with one, in that
# station's data folder (the folder that holds PXR.conf).
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
PXR_ROOT="$root"
. ./deps.sh
pxr_install_packages $PXR_RUN_PACKAGES

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release pxr demo_db

if [ $# -ge 1 ]; then
  folder="$(cd "$1" && pwd)"
else
  folder="$root/build/demo-station"
  # A fresh copy of the station's files each run; logs and counters stay.
  pxr_copy_demo "$folder"
  # The configuration database, built from demo/config/Rlv_Gate.sql.
  cp build/release/demo/config/Rlv_Gate.sqlite "$folder/config/"
fi
echo "PXR data folder: $folder"
cd "$folder"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  echo "No display: running headless; see cs_log.txt in the data folder."
fi
exec "$root/build/release/pxr"
