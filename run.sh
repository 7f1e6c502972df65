#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root: it installs the packages with
# apt-get), builds the fax server optimised and runs it in the foreground.
# Arguments go to the server; a second start relays QUIT, STOP or a show
# request to the running one. Ctrl+C (SIGINT) or SIGTERM quits it in order.
set -euo pipefail
cd "$(dirname "$0")"

source ./packages.sh
ov_install_packages

BUILD_DIR=${BUILD_DIR:-build/release}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS" --target ovserver3
exec "$BUILD_DIR/apps/ovserver3/ovserver3" "$@"
