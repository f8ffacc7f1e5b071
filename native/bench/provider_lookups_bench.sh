#!/usr/bin/env bash
# Caller lookups of the four provider adapters in the real program (test flavour under WebKitWebDriver)
# against the business-API doubles, per provider and all four at once, the web process's PSS, and the
# background renewal check with all four connected.
# Needs the built web UI and build/native-test/vir-evazove; scripts/bench runs it inside a session.
# VIR_BENCH_LOOKUPS (500), VIR_BENCH_LEXWARE_LOOKUPS (Lexware's lookups that read the book), VIR_BENCH_CONTACTS
# (1,000 per double), VIR_BENCH_PAGE_LOOKUPS (the split inside the page, 50) and VIR_BENCH_CHECKS (10)
# change the counts; VIR_BENCH_PROVIDERS ("lexware,microsoft-365") measures only those.
set -euo pipefail
cd "$(dirname "$0")/../.."
# A Lexware lookup that reads the whole book waits 500 ms between pages, about 1.6 s a lookup at 1,000
# contacts: left to itself the bench takes 50 of those, so that `make bench` ends within minutes.
if [[ -z ${VIR_BENCH_LOOKUPS:-} ]]; then export VIR_BENCH_LEXWARE_LOOKUPS="${VIR_BENCH_LEXWARE_LOOKUPS:-50}"; fi
exec npx tsx e2e/bench/providerLookups.bench.ts
