#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root: it installs the packages the
# server needs with apt-get), builds the fax server optimised and runs it in
# the foreground. Arguments go to the server; a second start relays QUIT,
# STOP or a show request to the running one. Ctrl+C (SIGINT) or SIGTERM quits
# it in order.
#
# When the build is current (no source or CMake file of the server is newer
# than the program) the server starts at once, without the package check or
# CMake, so that a second start relays its command straight away.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build/release}
PROGRAM=$BUILD_DIR/apps/ovserver3/ovserver3

build_is_current() {
  [ -x "$PROGRAM" ] && [ -f "$BUILD_DIR/build.ninja" ] || return 1
  local newer
  newer=$(find CMakeLists.txt apps platform faxengine foundation dbengine -newer "$PROGRAM" -print -quit)
  [ -z "$newer" ]
}

if ! build_is_current; then
  source ./packages.sh
  ov_install_packages "${OV_RUN_PACKAGES[@]}"
  JOBS=${JOBS:-$(nproc)}
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_TESTS=OFF
  cmake --build "$BUILD_DIR" -j "$JOBS" --target ovserver3
fi
exec "$PROGRAM" "$@"
