#!/usr/bin/env bash
# ./run.sh on a built tree: a start relays at once, running neither the
# package tools nor CMake; on a tree without a build it goes to the packages.
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
tmp=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.log "$tmp/called"; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  exit 1
}

# Stand-ins that fail and leave a trace when called.
mkdir -p "$tmp/bin" "$tmp/tmp"
for tool in apt-get apt dpkg dpkg-query cmake; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$tmp" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
export PATH="$tmp/bin:$PATH"
export OV_CONFIG_DIR="$tmp/config" OV_ROOT="$tmp/root" XDG_DATA_HOME="$tmp/data" TMPDIR="$tmp/tmp" HOME="$tmp"

[ -x "$build/apps/ovserver3/ovserver3" ] || fail "no server program in $build"
# The build is current by this test's premise: a source edited since the last
# build (one the server may not even link) would make run.sh build again.
touch "$build/apps/ovserver3/ovserver3"
"$build/apps/ovserver3/ovserver3" 2>"$tmp/server.log" &
server=$!
for _ in $(seq 200); do
  grep -q 'running, process' "$tmp/server.log" && break
  sleep 0.1
done
grep -q 'running, process' "$tmp/server.log" || fail "the server did not start"

BUILD_DIR="$build" "$src/run.sh" STOP 2>"$tmp/stop.log" || fail "the relay of STOP failed"
grep -q 'STOP relayed' "$tmp/stop.log" || fail "STOP was not relayed"
BUILD_DIR="$build" "$src/run.sh" QUIT 2>"$tmp/quit.log" || fail "the relay of QUIT failed"
grep -q 'QUIT relayed' "$tmp/quit.log" || fail "QUIT was not relayed"
wait "$server" || fail "the server did not end with 0"
server=
[ ! -e "$tmp/called" ] || fail "a relay ran $(cut -d' ' -f1 "$tmp/called" | sort -u | tr '\n' ' ')"

# No build at all: the first run checks the packages (and here stops, as the
# stand-ins fail) before it could build.
if BUILD_DIR="$tmp/no-build" "$src/run.sh" QUIT >"$tmp/first.log" 2>&1; then fail "a run without a build succeeded"; fi
grep -q '^dpkg-query' "$tmp/called" || fail "a first run did not check the packages"
[ ! -e "$tmp/no-build" ] || fail "a first run built before the packages were there"
echo "PASS"
