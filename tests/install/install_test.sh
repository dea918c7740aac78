#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small host against
# the installed CMake package and the pkg-config file.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/rtumaster/rtumaster.h"
test -f "$work/prefix/include/rtumaster/rtumaster_exports.h"
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/$(gcc -print-multiarch 2>/dev/null || true)" "$work/consumer/consumer"
PKG_CONFIG_PATH=$(find "$work/prefix" -name rtumaster.pc -printf '%h')
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs rtumaster)
# shellcheck disable=SC2086
g++ -std=c++17 -fPIC "$source_dir/tests/install/consumer/main.cpp" -o "$work/pc-consumer" $flags
LD_LIBRARY_PATH=$(pkg-config --variable=libdir rtumaster) "$work/pc-consumer"

# An installed rtuhost finds the installed driver relative to itself: it gets
# as far as the serial port, which does not exist.
if [ -x "$work/prefix/bin/rtuhost" ]; then
  rc=0
  "$work/prefix/bin/rtuhost" "$source_dir/tests/e2e/lines.json" --device "$work/no-such-tty" \
    2>"$work/rtuhost.err" || rc=$?
  if [ "$rc" -ne 3 ] || ! grep -q "cannot open $work/no-such-tty" "$work/rtuhost.err"; then
    echo "installed rtuhost: exit $rc (expected 3, the port):" >&2
    cat "$work/rtuhost.err" >&2
    exit 1
  fi
fi

# The MQTT gateway is a module that an installed rtuhost loads only for
# --mqtt: with it, rtuhost gets as far as the port; without it, it says what
# is missing before touching the port. rtuhost itself does not need the MQTT
# client library.
if [ -x "$work/prefix/bin/rtuhost" ]; then
  module=$(find "$work/prefix" -name 'rtuhost_mqtt.so' -path '*/rtuhost/*')
  test -n "$module"
  if ldd "$work/prefix/bin/rtuhost" | grep -q libmosquitto; then
    echo "installed rtuhost links the MQTT client library" >&2
    exit 1
  fi
  mqtt_run() {
    rc=0
    "$work/prefix/bin/rtuhost" "$source_dir/tests/e2e/lines.json" --device "$work/no-such-tty" \
      --mqtt mqtt://127.0.0.1:1 2>"$work/mqtt.err" || rc=$?
  }
  mqtt_run
  if [ "$rc" -ne 3 ] || ! grep -q "cannot open $work/no-such-tty" "$work/mqtt.err"; then
    echo "installed rtuhost --mqtt: exit $rc (expected 3, the port):" >&2
    cat "$work/mqtt.err" >&2
    exit 1
  fi
  mv "$module" "$work/module-aside.so"
  mqtt_run
  if [ "$rc" -ne 2 ] || ! grep -q "needs the MQTT gateway module" "$work/mqtt.err" ||
    grep -q "cannot open" "$work/mqtt.err"; then
    echo "installed rtuhost --mqtt without its module: exit $rc (expected 2):" >&2
    cat "$work/mqtt.err" >&2
    exit 1
  fi
  mv "$work/module-aside.so" "$module"
fi

# The gateway's unit runs the installed rtuhost on a tag file per line, and
# the installed example is a tag file that rtuhost takes.
if [ -x "$work/prefix/bin/rtuhost" ]; then
  unit="$work/prefix/lib/systemd/system/rtuhost@.service"
  example="$work/prefix/share/rtuhost/examples/gateway.json"
  grep -qx "ExecStart=$work/prefix/bin/rtuhost $work/prefix/etc/rtuhost/%i.json" "$unit"
  "$work/prefix/bin/rtuhost" "$example" --plan >"$work/plan.out" 2>&1 || {
    echo "installed example: rtuhost --plan failed:" >&2
    cat "$work/plan.out" >&2
    exit 1
  }
fi
