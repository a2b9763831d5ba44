# Sourced by run.sh and test.sh: installs the Debian packages that the build
# needs when any is missing (as root, or through sudo). Without either it
# names the packages to install and stops.
# What the program needs to build and run:
PXR_RUN_PACKAGES="cmake ninja-build g++ qt6-base-dev libsqlite3-dev pxlib-dev"
# What the tests, benchmarks and fuzz targets need beside it:
PXR_TEST_PACKAGES="clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev"
# The independent Modbus device of the tests (never linked into the program).
PXR_TEST_PACKAGES="$PXR_TEST_PACKAGES libmodbus-dev"
# The independent reader and writer of the configuration CSV files.
PXR_TEST_PACKAGES="$PXR_TEST_PACKAGES python3"
# An X server without a window manager for the windows' keyboard tests.
PXR_TEST_PACKAGES="$PXR_TEST_PACKAGES xvfb"
# The RTU module's backups (libzip), and Debian's zip and unzip as the
# independent archivers of their tests.
PXR_RUN_PACKAGES="$PXR_RUN_PACKAGES libzip-dev pkg-config"
PXR_TEST_PACKAGES="$PXR_TEST_PACKAGES zip unzip"

# pxr_install_packages PACKAGE...
pxr_install_packages() {
  local missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These Debian packages are missing:$missing" >&2
      echo "Install them as root (apt-get install$missing), then run this again." >&2
      exit 1
    fi
    sudo="sudo"
  fi
  echo "Installing:$missing"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
}

# pxr_copy_demo FOLDER: the demo station's files into FOLDER (not the
# builder of its database, which the build runs).
pxr_copy_demo() {
  mkdir -p "$1"
  tar -C "$PXR_ROOT/demo" --exclude='*.cpp' -cf - . | tar -C "$1" -xf -
}

# The spreadsheet exchange of the KV8 tool: .xlsx written with libxlsxwriter,
# read through libzip; openpyxl reads and writes the tests' workbooks.
PXR_RUN_PACKAGES="$PXR_RUN_PACKAGES libxlsxwriter-dev"
PXR_TEST_PACKAGES="$PXR_TEST_PACKAGES python3-openpyxl"
