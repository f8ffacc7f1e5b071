#!/usr/bin/env bash
# The call pop-up in the real program (test flavour under WebKitWebDriver) against the relay and
# identity doubles, with a book of 10,000 local contacts: relay frame to the caller's name in the
# pop-up, into an open window and with a window made per call, and the memory with it open and closed.
# Needs the built web UI and build/native-test/vir-evazove; scripts/bench runs it inside a session.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec npx tsx e2e/bench/callPopup.bench.ts
