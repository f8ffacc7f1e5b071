#!/usr/bin/env bash
# The contacts page and the call history in the real program (test flavour under WebKitWebDriver)
# with a book of 10,000 contacts: searches by name and by digits, and the classification of the
# history's first page over 20,000 journal records. Needs build/native-test/vir-evazove;
# scripts/bench runs it inside a session.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec npx tsx e2e/bench/contactsPage.bench.ts
