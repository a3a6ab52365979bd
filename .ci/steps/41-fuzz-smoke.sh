#!/usr/bin/env bash
# A short libFuzzer run of every fuzz target (the seed corpora are also
# replayed as ordinary tests in every build). Longer runs: fuzz/run.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec fuzz/run "${ZARN_FUZZ_SMOKE_SECONDS:-20}"
