#!/usr/bin/env bash
# Start-up time and memory of the test flavour's program, beside the same page in Chromium's app
# mode. Runs under scripts/with-session (private HOME, D-Bus session, Xvfb); see shell_footprint.mjs.
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=${VIR_APP_BINARY:-build/native-test/vir-evazove}
if [[ ! -x $binary || ! -f dist/test/index.html ]]; then
  echo "shell_footprint: build the web UI and the test flavour first ($binary, dist/test/index.html)"
  exit 1
fi
if [[ -z ${DISPLAY:-} || -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  echo "shell_footprint: needs an X display and a session bus (run it through scripts/with-session)"
  exit 1
fi
exec node native/bench/shell_footprint.mjs "$binary"
