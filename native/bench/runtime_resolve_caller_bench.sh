#!/usr/bin/env bash
# The web business connector runtime's own cost per caller resolution (Node, a fake port that answers
# at once), the base the provider lookup figures are read against.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec npx tsx e2e/bench/runtimeResolveCaller.bench.ts
