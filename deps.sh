# Sourced by run.sh and test.sh: installs the Debian packages the build needs
# when any is missing (as root, or through sudo).
PXR_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev libqt6sql6-sqlite \
libsqlite3-dev sqlite3 libgtest-dev libgmock-dev libbenchmark-dev pxlib-dev"

pxr_install_packages() {
  local missing=""
  for p in $PXR_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
}
