#!/usr/bin/env bash
# The pop-up designer's layout work at 500 catalog fields and its heap with 50 undo steps, in Node
# with the web UI's modules as Vite builds them; no program needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node --expose-gc --import tsx e2e/bench/popupDesignerModel.bench.ts
