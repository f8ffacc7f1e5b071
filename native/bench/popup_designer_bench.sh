#!/usr/bin/env bash
# The pop-up designer in the real program (test flavour under WebKitWebDriver) against the identity,
# relay and configuration doubles: a change to the live preview showing it, and a cloud save round
# trip. Needs build/native-test/vir-evazove; scripts/bench runs it inside a session.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec npx tsx e2e/bench/popupDesigner.bench.ts
