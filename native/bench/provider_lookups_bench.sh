#!/usr/bin/env bash
# Caller lookups of the four provider adapters in the real program (test flavour under WebKitWebDriver)
# against the business-API doubles, per provider and all four at once, and the web process's PSS.
# Needs the built web UI and build/native-test/vir-evazove; scripts/bench runs it inside a session.
# VIR_BENCH_LOOKUPS, VIR_BENCH_LEXWARE_LOOKUPS and VIR_BENCH_CONTACTS change the counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec npx tsx e2e/bench/providerLookups.bench.ts
